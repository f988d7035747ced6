// Unpacks an archive the way the runner unpacks a project archive and the
// way the client writes an output archive into the project, each into a
// fresh directory, and prints the seconds each took, and those of the
// inventory the runner would take by walking the unpacked tree (which
// unpack_project gives without the walk) and of its clean-up.
// Usage: unpack_bench ARCHIVE [WORKERS]   (default: BRENLO_WORKERS, else one per core)
// Prints one line: "RUNNER_SECONDS CLIENT_SECONDS MEMBERS WALK_SECONDS REMOVE_SECONDS".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>

#include "client/output_files.h"
#include "common/parallel_each.h"
#include "common/temp_file.h"
#include "common/zip_reader.h"
#include "runner/workspace/work_dir.h"

namespace {

template <typename F>
double seconds_of(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE [WORKERS]\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path archive = argv[1];
    const size_t workers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : brenlo::worker_count();
    size_t members = brenlo::ZipReader(archive).entries().size();
    brenlo::TempPath work(brenlo::make_temp_dir());
    double runner = seconds_of([&] { brenlo::runner::unpack_archive(archive, work.path(), workers); });
    double walk = seconds_of([&] { brenlo::runner::take_inventory(work.path()); });
    double remove = seconds_of([&] { brenlo::runner::remove_work_dir(work.path(), workers); });
    work.release();
    brenlo::TempPath project(brenlo::make_temp_dir()), scratch(brenlo::make_temp_dir());
    std::ostringstream listing;
    double client = seconds_of(
        [&] { brenlo::client::write_output_files(archive, project.path(), scratch.path(), listing, workers); });
    std::printf("%.3f %.3f %zu %.3f %.3f\n", runner, client, members, walk, remove);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
