// Fuzz target: a ZIP archive, opened and listed, every member read; then,
// when its members are small, unpacked into a work directory as the runner
// does, which must leave nothing outside it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/zip_reader.h"
#include "fuzz/scratch_dir.h"
#include "runner/workspace/work_dir.h"

namespace {

namespace fs = std::filesystem;

// More than this much content in one input is not read on: a small input
// may inflate to a great deal, which costs time and finds nothing new.
constexpr uint64_t kReadBudget = 16 << 20;
constexpr uint64_t kUnpackBudget = 4 << 20;

struct OverBudget {};

// Reads every member; false when the archive is refused.
bool read_all(const fs::path& archive, uint64_t& declared) {
  try {
    brenlo::ZipReader reader(archive);
    uint64_t total = 0;
    for (size_t i = 0; i < reader.entries().size(); ++i) {
      declared += reader.entries()[i].size;
      try {
        reader.read(i, [&](const char*, size_t size) {
          total += size;
          if (total > kReadBudget) throw OverBudget{};
        });
      } catch (const std::runtime_error&) {
        // A damaged member: reported, the others are still read.
      }
    }
    return true;
  } catch (const OverBudget&) {
    declared = UINT64_MAX;
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bf = brenlo::fuzz;
  fs::path archive = bf::write_scratch_file("input.zip", data, size);
  uint64_t declared = 0;
  if (read_all(archive, declared) && declared <= kUnpackBudget) {
    fs::path work = bf::scratch_dir() / "work";
    fs::create_directory(work);
    try {
      brenlo::runner::unpack_archive(archive, work);
    } catch (const std::exception&) {
      // A bad archive or member: the runner ends the task with a message.
    }
    bf::require_scratch_holds_only({"input.zip", "work"});
    if (brenlo::runner::remove_work_dir(work)) {
      std::fprintf(stderr, "cannot remove the work directory\n");
      std::abort();
    }
  }
  bf::require_scratch_holds_only({"input.zip"});
  return 0;
}
