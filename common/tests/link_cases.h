// Links and special files already in a directory that an archive is
// unpacked into, each met by one member: the table the runner's work
// directory tests and the client's output file tests both go through.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brenlo::testing_util {

struct LinkCase {
  const char* what;
  // Puts the link (or special file) into `root`; `outside` holds a file "secret".
  std::function<void(const std::filesystem::path& root, const std::filesystem::path& outside)> prepare;
  std::string member;  // the member's name in the archive
  std::string place;   // where below the root it would go
  std::string reason;  // why it is not written
};

inline std::vector<LinkCase> link_cases() {
  namespace fs = std::filesystem;
  using Root = const fs::path&;
  return {
      {"directory link to outside", [](Root r, Root o) { fs::create_directory_symlink(o, r / "data"); }, "data/x",
       "data/x", "a link in the way"},
      {"directory link, member below a new directory",
       [](Root r, Root o) { fs::create_directory_symlink(o, r / "data"); }, "data/new/deep/x", "data/new/deep/x",
       "a link in the way"},
      {"directory member through a link", [](Root r, Root o) { fs::create_directory_symlink(o, r / "data"); },
       "data/made/", "data/made", "a link in the way"},
      {"final link to an outside file", [](Root r, Root o) { fs::create_symlink(o / "secret", r / ".hidden"); },
       ".hidden", ".hidden", "a link in the way"},
      {"dangling link", [](Root r, Root o) { fs::create_symlink(o / "not-yet", r / "new.txt"); }, "new.txt",
       "new.txt", "a link in the way"},
      {"link chain",
       [](Root r, Root o) {
         fs::create_directory_symlink(o, r / "b");
         fs::create_directory_symlink(r / "b", r / "a");
       },
       "a/x", "a/x", "a link in the way"},
      {"relative link leading out with ..",
       [](Root r, Root) {
         fs::create_directories(r / "sub");
         fs::create_directory_symlink("../../outside", r / "sub" / "up");
       },
       "sub/./up/x", "sub/up/x", "a link in the way"},
      {"link pointing inside",
       [](Root r, Root) {
         fs::create_directories(r / "real");
         fs::create_directory_symlink("real", r / "alias");
       },
       "alias/x", "alias/x", "a link in the way"},
      {"hard link to an outside file", [](Root r, Root o) { fs::create_hard_link(o / "secret", r / "twin.txt"); },
       "twin.txt", "twin.txt", "a link in the way"},
      {"FIFO in the file's place",
       [](Root r, Root) {
         if (::mkfifo((r / "pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
       },
       "pipe", "pipe", "a special file in the way"},
  };
}

}  // namespace brenlo::testing_util
