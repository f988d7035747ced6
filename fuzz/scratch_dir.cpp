/*
 * Keeps one temporary directory for the whole process, writes input files into it by name, and
 * aborts when an entry is left there that the caller did not list.
 */
#include "fuzz/scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "common/temp_file.h"

namespace brenlo::fuzz {

namespace fs = std::filesystem;

const fs::path& scratch_dir() {
  static TempPath dir(make_temp_dir());  // removed by the exit handlers
  return dir.path();
}

fs::path write_scratch_file(const char* name, const uint8_t* data, size_t size) {
  fs::path path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffered bytes, so a write that fails only then still shows in the check
  // below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

void require_scratch_holds_only(std::initializer_list<const char*> keep) {
  std::set<std::string> allowed(keep.begin(), keep.end());
  // The iteration does not descend: with "work" in `keep`, the files inside it are not looked at.
  for (const auto& item : fs::directory_iterator(scratch_dir())) {
    std::string name = item.path().filename().string();
    if (allowed.count(name) == 0) {
      std::fprintf(stderr, "left behind in the scratch directory: %s\n", name.c_str());
      std::abort();
    }
  }
}

}  // namespace brenlo::fuzz
