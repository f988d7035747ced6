// SHA-256 digests as lowercase hexadecimal text: of bytes in memory, of a
// stream fed piece by piece, and of a whole file. One Sha256 object belongs
// to one thread; the free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brenlo {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* data, size_t size);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  evp_md_ctx_st* context_;
};

std::string sha256_hex(std::string_view data);

// The digest of the file's contents. Throws std::runtime_error naming the
// file when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

// True for 64 lowercase hexadecimal digits, the form of every digest here.
bool is_sha256_hex(std::string_view text);

}  // namespace brenlo
