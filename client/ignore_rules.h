// The project's own exclusions: the lines of ".brenloignore" at the
// project's top, in git's ignore syntax (globs, "**", a trailing "/" for
// folders, "!" to take back, "#" comments, anchored and unanchored
// patterns). They are applied after the built-in rules of project_archive.h
// and only ever leave more out. Plain data and pure functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brenlo::client {

// The name of the file at the project's top.
inline constexpr char kIgnoreFileName[] = ".brenloignore";

struct IgnorePattern {
  std::string glob;         // without "!", a leading "/" or a trailing "/"
  bool negated = false;     // "!": takes back what an earlier line left out
  bool dir_only = false;    // a trailing "/": matches folders alone
  bool anchored = false;    // a "/" before its end: matched against the whole path
};

class IgnoreRules {
 public:
  IgnoreRules() = default;
  // The patterns of a file's text, line by line.
  static IgnoreRules parse(std::string_view text);
  // The project's ".brenloignore"; no rules when there is none. Throws
  // std::runtime_error when it exists but cannot be read.
  static IgnoreRules load(const std::filesystem::path& project_dir);

  // Whether the member path (relative, "/" between names) is left out. The
  // last pattern that matches decides; a folder left out takes everything
  // below it along (the caller does not descend).
  bool excludes(std::string_view path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<IgnorePattern> patterns_;
};

// Git's wildcard match of `glob` against `text`: "*" and "?" stop at "/",
// "[...]" classes ("!" or "^" to negate, ranges), "\" escapes, "**/" at the
// start or "/**/" in the middle match any number of folders, "/**" at the
// end everything below.
bool glob_matches(std::string_view glob, std::string_view text);

}  // namespace brenlo::client
