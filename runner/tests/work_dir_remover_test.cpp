#include "runner/workspace/work_dir_remover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;

// A work directory of a few folders of small files.
fs::path filled_dir(int n) {
  fs::path dir = make_temp_dir("brenlo-remover-test-");
  for (int d = 0; d < 4; ++d) {
    fs::create_directories(dir / ("d" + std::to_string(d)));
    for (int f = 0; f < 50; ++f)
      test_support::write_file(dir / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::to_string(n));
  }
  return dir;
}

TEST(WorkDirRemover, RemovesWhatItIsGivenAndTheRestBeforeItGoes) {
  std::vector<fs::path> dirs;
  {
    WorkDirRemover remover;
    for (int i = 0; i < 6; ++i) {
      dirs.push_back(filled_dir(i));
      remover.remove(dirs.back());
    }
    // A link inside is removed, not followed.
    fs::path outside = filled_dir(99);
    fs::path holder = filled_dir(7);
    fs::create_directory_symlink(outside, holder / "link");
    dirs.push_back(holder);
    remover.remove(holder);
    dirs.push_back(outside);
  }
  for (size_t i = 0; i + 1 < dirs.size(); ++i) EXPECT_FALSE(fs::exists(dirs[i])) << dirs[i];
  // What the link pointed at is untouched.
  EXPECT_EQ(test_support::read_file(dirs.back() / "d0" / "f0"), "99");
  fs::remove_all(dirs.back());
}

}  // namespace
}  // namespace brenlo::runner
