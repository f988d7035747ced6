/*
 * Scans a comma-separated header value for a wait preference and parses its seconds, or formats
 * one. The first wait entry with an equals sign decides the result, even when its value is
 * invalid; entries with other names or without an equals sign are skipped.
 */
#include "common/preference.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace brenlo {

namespace {

std::string_view trim_ascii(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<long> wait_preference(std::string_view header_value) {
  // Wider than any wait a peer should ask for, small enough for any clock.
  constexpr long kLargest = 1'000'000'000;
  size_t at = 0;
  // With "a,wait=25; x=1" the second piece is cut at the semicolon to wait=25, and at has then
  // passed the size of 14, which would end the loop.
  while (at <= header_value.size()) {
    size_t end = header_value.find(',', at);
    if (end == std::string_view::npos) end = header_value.size();
    std::string_view preference = header_value.substr(at, end - at);
    at = end + 1;
    preference = trim_ascii(preference.substr(0, preference.find(';')));
    const size_t equals = preference.find('=');
    if (equals == std::string_view::npos) continue;
    if (ascii_lower(trim_ascii(preference.substr(0, equals))) != "wait") continue;
    std::string_view value = trim_ascii(preference.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // from_chars would accept a minus sign.
    if (value.empty() || value.front() == '-') return std::nullopt;
    long seconds = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Tested before the range: too many digits followed by other text is still no number, while
    // digits alone are capped.
    if (ptr != value.data() + value.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return kLargest;
    if (ec != std::errc()) return std::nullopt;
    return std::min(seconds, kLargest);
  }
  return std::nullopt;
}

std::string wait_preference_text(long seconds) { return "wait=" + std::to_string(seconds); }

}  // namespace brenlo
