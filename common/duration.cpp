/*
 * Converts between duration text and seconds. Parsing adds up count-and-unit pairs and checks the
 * limit at each step, so the arithmetic cannot overflow; formatting picks the largest unit that
 * divides evenly, so "1h30m" parses to 5400 and prints as "90m".
 */
#include "common/duration.h"

#include <cctype>

namespace brenlo {

namespace {

constexpr uint64_t kMostSeconds = uint64_t{10} * 366 * 24 * 3600;

}  // namespace

std::optional<uint64_t> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    uint64_t n = 0;
    size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
      // Checked before each further digit, so a long run of digits is refused before `n` can wrap.
      if (n > kMostSeconds) return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    uint64_t unit = 1;
    if (i < text.size()) {
      switch (text[i]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        default: return std::nullopt;
      }
      ++i;
    } else if (total != 0) {
      return std::nullopt;  // "1h30": a count without its unit after another
    }
    // Dividing the limit avoids overflow in the product: for hours the bound is 87840, so "87841h"
    // is refused.
    if (n > kMostSeconds / unit) return std::nullopt;
    total += n * unit;
    if (total > kMostSeconds) return std::nullopt;
  }
  if (total == 0) return std::nullopt;
  return total;
}

std::string duration_text(uint64_t seconds) {
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds) + "s";
}

}  // namespace brenlo
