/*
 * Compiles the pattern anew on each call and copies the group texts out as strings of their own.
 */
#include "server/tests/regex_match.h"

#include <regex>

namespace brenlo::server::server_test {

bool regex_full_match(const std::string& text, const std::string& pattern,
                      std::vector<std::optional<std::string>>* groups) {
  std::smatch m;
  // On a mismatch `groups` keeps its old content; a malformed pattern throws std::regex_error.
  if (!std::regex_match(text, m, std::regex(pattern))) return false;
  if (groups) {
    groups->clear();
    for (size_t i = 1; i < m.size(); ++i) groups->push_back(m[i].matched ? std::optional<std::string>(m[i].str()) : std::nullopt);
  }
  return true;
}

}  // namespace brenlo::server::server_test
