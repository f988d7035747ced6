/*
 * Turns the lines of an ignore file into patterns and tests member paths against them. Loading
 * hands the file's text to the parser, which turns each line's markers into flags and keeps the
 * bare glob. The path test goes through the patterns in file order, picks the whole path or the
 * last name by those flags, and leaves the comparison to a recursive matcher that backtracks at
 * stars.
 */
#include "client/ignore_rules.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace brenlo::client {

namespace fs = std::filesystem;

namespace {

// Matches a "[...]" class starting at glob[p] ("[") against `c`. Sets `end`
// to the position after "]"; false from the return and `end` = npos when
// the class is not closed (the "[" is then a plain character).
bool class_matches(std::string_view glob, size_t p, char c, size_t& end) {
  size_t i = p + 1;
  bool negate = false;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  for (; i < glob.size(); first = false) {
    char lo = glob[i];
    // A "]" straight after the opening or the negation is a plain member, so "[]a]" matches "]" or
    // "a".
    if (lo == ']' && !first) {
      end = i + 1;
      return matched != negate && c != '/';
    }
    if (lo == '\\' && i + 1 < glob.size()) lo = glob[++i];
    char hi = lo;
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      hi = glob[i + 2];
      // Stepping onto the "-" makes i + 2 the escaped character: in "[a-\z]" i goes from 1 to 2
      // and hi is glob[4], "z".
      if (hi == '\\' && i + 3 < glob.size()) hi = glob[++i + 2];
      i += 2;
    }
    if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(c) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      matched = true;
    ++i;
  }
  end = std::string_view::npos;
  return false;
}

bool match_from(std::string_view glob, size_t p, std::string_view text, size_t t) {
  while (p < glob.size()) {
    const char g = glob[p];
    if (g == '*') {
      size_t stars = p;
      while (stars < glob.size() && glob[stars] == '*') ++stars;
      const bool starts_name = p == 0 || glob[p - 1] == '/';
      const bool ends_name = stars == glob.size() || glob[stars] == '/';
      if (stars - p >= 2 && starts_name && ends_name) {
        if (stars == glob.size()) return true;  // "/**" at the end: everything below
        // "**/": any number of whole folders, none included.
        for (size_t i = t;;) {
          if (match_from(glob, stars + 1, text, i)) return true;
          size_t slash = text.find('/', i);
          if (slash == std::string_view::npos) return false;
          i = slash + 1;
        }
      }
      // One or more plain stars: any run of characters within one name.
      for (size_t i = t;; ++i) {
        if (match_from(glob, stars, text, i)) return true;
        if (i == text.size() || text[i] == '/') return false;
      }
    }
    // Checked only after the star branch, since stars can still match once the text has run out:
    // "a*" matches "a".
    if (t == text.size()) return false;
    if (g == '?') {
      if (text[t] == '/') return false;
    } else if (g == '[') {
      size_t end = 0;
      const bool matched = class_matches(glob, p, text[t], end);
      if (end != std::string_view::npos) {
        if (!matched) return false;
        p = end;
        ++t;
        continue;
      }
      if (text[t] != '[') return false;
    } else if (g == '\\' && p + 1 < glob.size()) {
      if (text[t] != glob[++p]) return false;
    } else if (text[t] != g) {
      return false;
    }
    ++p;
    ++t;
  }
  return t == text.size();
}

// The line with trailing blanks removed, unless a "\" escapes the last one.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
    // Stops at the escaped blank only: of two blanks after a "\", the second is still dropped.
    if (end >= 2 && line[end - 2] == '\\') break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

bool glob_matches(std::string_view glob, std::string_view text) { return match_from(glob, 0, text, 0); }

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim_line_end(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    IgnorePattern pattern;
    if (line.front() == '!') {
      pattern.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    // Taken off before the search for a slash, so "build/" stays unanchored and matches at any
    // depth, while "/build" is anchored by its leading slash, removed only afterwards.
    if (!line.empty() && line.back() == '/') {
      pattern.dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.find('/') != std::string_view::npos) pattern.anchored = true;
    while (!line.empty() && line.front() == '/') line.remove_prefix(1);
    // Lines such as "/" or "!" have no glob left and make no pattern.
    if (line.empty()) continue;
    pattern.glob = std::string(line);
    rules.patterns_.push_back(std::move(pattern));
  }
  return rules;
}

IgnoreRules IgnoreRules::load(const fs::path& project_dir) {
  const fs::path file = project_dir / kIgnoreFileName;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A failed open is caught here; an empty file fails only the insertion into text and gives no
  // rules.
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  return parse(text.str());
}

bool IgnoreRules::excludes(std::string_view path, bool is_dir) const {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool excluded = false;
  for (const IgnorePattern& pattern : patterns_) {
    // Only a pattern that can flip the current state is tried, so the last match decides: with
    // "*.log" then "!keep.log", keep.log is left out and then taken back.
    if (pattern.negated != excluded) continue;  // would change nothing
    if (pattern.dir_only && !is_dir) continue;
    if (glob_matches(pattern.glob, pattern.anchored ? path : name)) excluded = !pattern.negated;
  }
  return excluded;
}

}  // namespace brenlo::client
