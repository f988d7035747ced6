// std::regex for the route tests, in a file of its own that the
// ThreadSanitizer build compiles without instrumentation (see
// server/CMakeLists.txt): the HTTP library, an uninstrumented shared
// library, compiles its route patterns with std::regex, and the test
// binary's own copies of the regex functions would take the place of the
// library's, so that TSan would see the library's regex objects used
// without the lock-free check of their one-time initialisation (which it
// cannot see), and report a race that is none. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brenlo::server::server_test {

// Whether `pattern` matches all of `text`; the texts of its groups (from
// group 1, std::nullopt for a group that took no part) go to `groups`.
bool regex_full_match(const std::string& text, const std::string& pattern,
                      std::vector<std::optional<std::string>>* groups = nullptr);

}  // namespace brenlo::server::server_test
