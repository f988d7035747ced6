/*
 * Reads a size from left to right as digits, a unit letter, an "i" and a "b", then demands that
 * nothing is left over.
 */
#include "common/byte_size.h"

#include <cctype>
#include <limits>

namespace brenlo {

std::optional<uint64_t> parse_byte_size(std::string_view text) {
  uint64_t number = 0;
  size_t at = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Tested before multiplying, as the product could wrap: after 1844674407370955161 a final 5
    // gives exactly 2^64 - 1, and a 6 is refused.
    if (number > (kMax - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
    ++at;
  }
  if (at == 0 || number == 0) return std::nullopt;
  int shift = 0;
  if (at < text.size()) {
    switch (std::tolower(static_cast<unsigned char>(text[at]))) {
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      case 't': shift = 40; break;
      default: break;
    }
    if (shift != 0) {
      ++at;
      // The "i" is accepted only after a unit, so "5ib" fails.
      if (at < text.size() && std::tolower(static_cast<unsigned char>(text[at])) == 'i') ++at;
    }
  }
  if (at < text.size() && std::tolower(static_cast<unsigned char>(text[at])) == 'b') ++at;
  if (at != text.size()) return std::nullopt;
  // Keeps the shift from losing high bits: 16777215t passes, 16777216t would be 2^64.
  if (number > (kMax >> shift)) return std::nullopt;
  return number << shift;
}

}  // namespace brenlo
