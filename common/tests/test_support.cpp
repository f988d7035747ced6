/*
 * Implements the shared test helpers: files read and written whole, lookups in a zip archive
 * through ZipReader, and task records whose identifier follows from a number.
 */
#include "common/tests/test_support.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/zip_reader.h"

namespace brenlo::test_support {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  // A bare file name has an empty parent path, which names no directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the set-id and sticky bits along with the nine permission bits.
unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 07777; }

std::vector<std::string> zip_member_names(const fs::path& archive) {
  ZipReader reader(archive);
  std::vector<std::string> names;
  for (const ZipEntry& e : reader.entries()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string zip_member(const fs::path& archive, const std::string& name) {
  ZipReader reader(archive);
  for (size_t i = 0; i < reader.entries().size(); ++i) {
    if (reader.entries()[i].name != name) continue;
    std::string data;
    // The contents may arrive in several pieces, so they are appended. With duplicate names the
    // first member wins.
    reader.read(i, [&](const char* d, size_t n) { data.append(d, n); });
    return data;
  }
  return "<missing>";
}

std::string task_id(int n) {
  char id[40];
  // Pads to twelve digits, so 1 gives "...-000000000001": 36 characters, which fit with their
  // terminator.
  std::snprintf(id, sizeof id, "0b0e5b8e-3c1a-4a57-9d55-%012d", n);
  return id;
}

TaskRecord task_record(int n, const std::string& entry, bool full) {
  TaskRecord task;
  task.id = task_id(n);
  task.entry = entry;
  if (full) {
    task.docker_image = "python:3.11";
    task.auto_install = true;
    task.gpu = "all";
    task.ram = "8g";
    task.cpu = "4";
    task.shm_size = "2g";
  }
  return task;
}

}  // namespace brenlo::test_support
