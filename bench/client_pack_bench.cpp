// Packs a project the way `brenlo run` does and prints the time it took.
// Usage: client_pack_bench START_FILE [LEVEL]   (default: the level `brenlo run` uses)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "client/project_archive.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s START_FILE [LEVEL]\n", argv[0]);
    return 2;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    brenlo::client::ProjectArchive packed =
        argc > 2 ? brenlo::client::zip_project(argv[1], std::atoi(argv[2])) : brenlo::client::zip_project(argv[1]);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %llu\n", seconds,
                static_cast<unsigned long long>(std::filesystem::file_size(packed.archive)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
