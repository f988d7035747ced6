// Compresses one piece of a file into raw Deflate so that the pieces of a
// file, compressed independently and in any order, join into one valid
// Deflate stream: every piece but the last ends on a byte boundary with a
// non-final block, the last one with the final block. A piece whose first
// block barely compresses (random bytes, media, compressed files) is written
// as stored blocks. Each worker thread owns one PieceCompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace brenlo {

// The most a piece may look back for matches: Deflate's window.
inline constexpr size_t kDeflateWindow = 32768;

class PieceCompressor {
 public:
  explicit PieceCompressor(int level);
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;
  ~PieceCompressor();

  // Replaces `out` with the Deflate data of `data`. `dictionary` is the up
  // to kDeflateWindow bytes that precede the piece in the file (none for the
  // first piece); `last` marks the file's last piece.
  void compress(const uint8_t* dictionary, size_t dictionary_size, const uint8_t* data, size_t size, bool last,
                std::vector<uint8_t>& out);

 private:
  bool looks_incompressible(const uint8_t* data, size_t size);

  int level_;
  libdeflate_compressor* whole_ = nullptr;  // whole-buffer compressor at `level_`
  libdeflate_compressor* probe_ = nullptr;  // the fastest level, for the first block
  std::vector<uint8_t> scratch_;
};

// Appends `data` as stored Deflate blocks (the last one final when `last`).
void append_stored_blocks(const uint8_t* data, size_t size, bool last, std::vector<uint8_t>& out);

}  // namespace brenlo
