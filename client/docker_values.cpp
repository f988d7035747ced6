/*
 * Both checks read a number from the front of the text with one shared reader, which moves the
 * position along, and then judge what is left. The CPU check allows nothing after the number; the
 * memory check allows a space and a unit. Bad syntax is reported before a zero value.
 */
#include "client/docker_values.h"

#include <cctype>

namespace brenlo::client {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number "12", "1.5", ".5" or "3." from `at` ("12" and
// "1.5" only when `strict`); whether one was there and whether it is above
// zero.
struct Number {
  bool found = false;
  bool positive = false;
};
Number read_number(std::string_view text, size_t& at, bool strict) {
  Number number;
  bool digits = false;
  if (strict && (at >= text.size() || !is_digit(text[at]))) return number;
  while (at < text.size() && is_digit(text[at])) {
    digits = true;
    // One nonzero digit is enough, so no value is computed and a long number cannot overflow:
    // "0.05" is positive, "0.00" is not.
    number.positive = number.positive || text[at] != '0';
    ++at;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    // Returns with found still false, so "3." is refused as a size although digits came before the
    // dot.
    if (strict && (at >= text.size() || !is_digit(text[at]))) return number;
    while (at < text.size() && is_digit(text[at])) {
      digits = true;
      number.positive = number.positive || text[at] != '0';
      ++at;
    }
  }
  number.found = digits;
  return number;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

std::string cpu_problem(std::string_view text) {
  size_t at = 0;
  const Number number = read_number(text, at, false);
  if (!number.found || at != text.size()) return "not a number of CPUs such as 4 or 1.5";
  if (!number.positive) return "the number of CPUs must be above 0, such as 4 or 1.5";
  return {};
}

std::string memory_problem(std::string_view text) {
  size_t at = 0;
  const Number number = read_number(text, at, true);
  bool valid = number.found;
  if (valid && at < text.size() && text[at] == ' ') ++at;  // Docker allows one space before the unit
  if (valid && at < text.size() && std::string_view("kmgtp").find(lower(text[at])) != std::string_view::npos) {
    ++at;
    // An "i" counts only after a unit letter: "8GiB" passes, "8ib" does not.
    if (at < text.size() && lower(text[at]) == 'i') ++at;
  }
  if (valid && at < text.size() && lower(text[at]) == 'b') ++at;
  valid = valid && at == text.size();
  if (!valid) return "not a size such as 512m or 8g (units b, k, m, g)";
  if (!number.positive) return "the size must be above 0, such as 512m or 8g";
  return {};
}

}  // namespace brenlo::client
