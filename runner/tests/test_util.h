// Small helpers the runner's unit tests share.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace brenlo::testing_util {

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace brenlo::testing_util
