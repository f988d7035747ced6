// Archives for the unpacking tests of the runner and the client: built
// from (name, contents) pairs with libzip alone, a snapshot of what lands
// in a directory, and members damaged in the ways a reader must refuse.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brenlo::testing_util {

using Members = std::vector<std::pair<std::string, std::string>>;

// Writes `members` in order (Deflate); a name ending in "/" is a directory.
inline void build_archive(const std::filesystem::path& archive, const Members& members) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& [name, contents] : members) {
    zip_int64_t index = -1;
    if (!name.empty() && name.back() == '/') {
      index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(za, contents.data(), contents.size(), 0);
      index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) throw std::runtime_error(std::string("cannot add ") + name + ": " + zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Every path below `root` (links not followed) with its kind and contents
// or link target: a change anywhere shows as a difference.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      seen[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      seen[name] = "dir";
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      seen[name] = "file " + std::string((std::istreambuf_iterator<char>(in)), {});
    } else {
      seen[name] = "special";
    }
  }
  return seen;
}

// Ways a member is damaged after the archive was written.
enum class Damage {
  flipped_data,     // one byte of its compressed data changed
  wrong_checksum,   // the CRC-32 in the central directory changed
  size_too_small,   // the central directory claims fewer bytes than it holds
  size_too_large,   // ... or more
  truncated_data,   // the archive ends inside the member's data (it must be the last member)
};

// Damages member `name` of `archive` (written by build_archive) as `damage` says.
inline void damage_member(const std::filesystem::path& archive, const std::string& name, Damage damage) {
  std::string bytes;
  {
    std::ifstream in(archive, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), {});
  }
  auto u16 = [&](size_t at) { return size_t{uint8_t(bytes[at])} | size_t{uint8_t(bytes[at + 1])} << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  auto find_header = [&](const std::string& signature, size_t name_at) {
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1))
      if (bytes.compare(at + name_at, name.size(), name) == 0) return at;
    throw std::runtime_error("no header for " + name);
  };
  const size_t central = find_header(std::string("PK\x01\x02", 4), 46);
  const size_t local = u32(central + 42);
  const size_t data = local + 30 + u16(local + 26) + u16(local + 28);
  const size_t compressed = u32(central + 20);
  switch (damage) {
    case Damage::flipped_data:
      bytes[data + compressed / 2] = static_cast<char>(bytes[data + compressed / 2] ^ 0x55);
      break;
    case Damage::wrong_checksum:
      put32(central + 16, static_cast<uint32_t>(u32(central + 16) ^ 0x1));
      break;
    case Damage::size_too_small:
      put32(central + 24, static_cast<uint32_t>(u32(central + 24) / 2));
      break;
    case Damage::size_too_large:
      put32(central + 24, static_cast<uint32_t>(u32(central + 24) * 2 + 1));
      break;
    case Damage::truncated_data: {
      // The member's data is cut short and the central directory moved up
      // behind what is left, so that the archive still opens.
      const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
      const size_t directory_at = u32(end + 16);
      std::string directory = bytes.substr(directory_at);
      bytes.resize(data + compressed / 2);
      const size_t moved_to = bytes.size();
      bytes += directory;
      put32(moved_to + (end - directory_at) + 16, static_cast<uint32_t>(moved_to));
      break;
    }
  }
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace brenlo::testing_util
