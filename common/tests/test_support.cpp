#include "common/tests/test_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/zip_reader.h"

namespace brenlo::test_support {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    reader.read(i, [&](const char* d, size_t n) { data.append(d, n); });
    return data;
  }
  return "<missing>";
}

}  // namespace brenlo::test_support
