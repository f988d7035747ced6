/*
 * Trims, repairs, checks and cuts UTF-8 text, splits a byte stream into lines and formats numbers.
 * The trimming, repair and validity functions walk the text with decode_at, which returns 0 for an
 * invalid sequence; each caller decides what that means. LineSplitter keeps the unfinished line
 * and a pending "\r" between feed() calls, so the chunk borders do not matter, and finish() has to
 * follow the last chunk.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace brenlo {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The eleven spaces U+2000 to U+200A; the zero-width space U+200B just after them does not
      // count.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 if invalid.
size_t decode_at(std::string_view s, size_t pos, char32_t* out) {
  // char may be signed, which would make bytes from 0x80 up negative and upset the comparisons
  // below.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop inside the
  // view.
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 89 goes 0x2, 0x80, 0x2009.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. C0 A0 would decode to a space,
  // but 0x20 is below the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

std::string_view trim_left(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t len = decode_at(text, pos, &cp);
    // The length is tested first because decode_at leaves cp unset on failure.
    if (len == 0 || !is_unicode_space(cp)) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_right(std::string_view text) {
  // Walk forward, remembering where the last non-space sequence ended.
  size_t pos = 0, keep = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t len = decode_at(text, pos, &cp);
    if (len == 0) {
      pos += 1;
      // An invalid byte counts as content, so spaces before it stay: "a \xFF " becomes "a \xFF".
      keep = pos;
      continue;
    }
    pos += len;
    if (!is_unicode_space(cp)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_left(trim_right(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t len = decode_at(text, pos, &cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte gives each bad byte its own U+FFFD: E2 82 followed by "a" yields two
      // of them and then "a".
      pos += 1;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t len = decode_at(text, pos, &cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

bool is_task_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

size_t utf8_cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  size_t cut = max;
  // For 61 E2 82 AC and max 3 the cut moves from 3 to 1, before E2. It never reaches 0 from there,
  // so callers always make progress. If three steps still end on a continuation byte, the text is
  // not valid UTF-8 and is cut at max.
  for (int back = 0; back < 3 && cut > 1 && continues(cut); ++back) --cut;
  return continues(cut) ? max : cut;
}

void LineSplitter::feed(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[pos] == '\n') {  // second half of "\r\n": the line was already handed over
        ++pos;
        continue;
      }
    }
    const size_t end = bytes.find_first_of("\r\n", pos);
    const size_t stop = end == std::string_view::npos ? bytes.size() : end;
    while (pos < stop) {
      // Never more than one byte beyond the cap: then a piece goes out.
      const size_t take = std::min(stop - pos, max_line_ + 1 - pending_.size());
      // pending_ holds at most max_line_ bytes here, so `take` is at least 1. The one extra byte
      // shows utf8_cut whether the cut would split a sequence. With a cap of 4, "abcdef\n" gives
      // "abcd" and then "ef".
      pending_.append(bytes.substr(pos, take));
      pos += take;
      if (pending_.size() > max_line_) {
        const size_t cut = utf8_cut(pending_, max_line_);
        sink_(std::string_view(pending_).substr(0, cut));
        pending_.erase(0, cut);
      }
    }
    if (end == std::string_view::npos) break;
    // An empty line is handed over too. The view is valid only during the call, as pending_ is
    // cleared next.
    sink_(pending_);
    pending_.clear();
    after_cr_ = (bytes[end] == '\r');
    pos = end + 1;
  }
}

void LineSplitter::finish() {
  // A stream that ended with a terminator has nothing pending and gets no extra empty line.
  if (!pending_.empty()) sink_(pending_);
  pending_.clear();
  after_cr_ = false;
}

std::string grouped_number(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: 1234567 gets one before the 2 and
    // one before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string decimal_size_text(uint64_t bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  value /= 1000;
  // From 999.5 on, "%.0f" would print 1000, so 999,600 bytes becomes "1.0 MB". Past the last unit
  // the number just grows.
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // 9.95 and up would round to "10.0" with one decimal, so it prints as "10".
  std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

}  // namespace brenlo
