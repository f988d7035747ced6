#include "common/deflate_piece.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace brenlo {

namespace {

// The first block that decides whether a piece is worth compressing, and
// the share of it that compression must save.
constexpr size_t kProbeSize = 16384;
constexpr size_t kProbeMinSaving = kProbeSize / 32;

constexpr size_t kStoredBlock = 65535;

libdeflate_compressor* new_compressor(int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(std::clamp(level, 1, 12));
  if (!c) throw std::bad_alloc();
  return c;
}

size_t stored_size(size_t size) { return size + 5 * std::max<size_t>(1, (size + kStoredBlock - 1) / kStoredBlock); }

}  // namespace

void append_stored_blocks(const uint8_t* data, size_t size, bool last, std::vector<uint8_t>& out) {
  size_t done = 0;
  do {
    size_t n = std::min(kStoredBlock, size - done);
    bool final_block = last && done + n == size;
    uint8_t header[5] = {static_cast<uint8_t>(final_block ? 1 : 0), static_cast<uint8_t>(n),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)};
    out.insert(out.end(), header, header + 5);
    out.insert(out.end(), data + done, data + done + n);
    done += n;
  } while (done < size);
}

PieceCompressor::PieceCompressor(int level) : level_(std::clamp(level, 1, 9)) {
  whole_ = new_compressor(level_);
  try {
    probe_ = new_compressor(1);
  } catch (...) {
    libdeflate_free_compressor(whole_);
    throw;
  }
}

PieceCompressor::~PieceCompressor() {
  libdeflate_free_compressor(whole_);
  libdeflate_free_compressor(probe_);
}

bool PieceCompressor::looks_incompressible(const uint8_t* data, size_t size) {
  if (size < 2 * kProbeSize) return false;  // small pieces are simply compressed whole
  scratch_.resize(libdeflate_deflate_compress_bound(probe_, kProbeSize));
  size_t n = libdeflate_deflate_compress(probe_, data, kProbeSize, scratch_.data(), scratch_.size());
  return n == 0 || n + kProbeMinSaving > kProbeSize;
}

void PieceCompressor::compress(const uint8_t* dictionary, size_t dictionary_size, const uint8_t* data, size_t size,
                               bool last, std::vector<uint8_t>& out) {
  out.clear();
  if (size == 0) {
    // A final fixed-Huffman block holding only its end code.
    if (last) out = {0x03, 0x00};
    return;
  }
  if (looks_incompressible(data, size)) {
    out.reserve(stored_size(size));
    append_stored_blocks(data, size, last, out);
    return;
  }
  if (dictionary_size == 0 && last) {
    // A whole file in one piece: the fast whole-buffer compressor.
    out.resize(libdeflate_deflate_compress_bound(whole_, size));
    size_t n = libdeflate_deflate_compress(whole_, data, size, out.data(), out.size());
    if (n == 0 || n > stored_size(size)) {
      out.clear();
      append_stored_blocks(data, size, last, out);
      return;
    }
    out.resize(n);
    return;
  }
  // A piece of a larger file: zlib, which can continue from the bytes before
  // the piece and end it on a byte boundary without closing the stream.
  z_stream z{};
  if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  if (dictionary_size > 0)
    deflateSetDictionary(&z, dictionary, static_cast<uInt>(std::min(dictionary_size, kDeflateWindow)));
  out.resize(deflateBound(&z, static_cast<uLong>(size)) + 16);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  size_t n = out.size() - z.avail_out;
  bool complete = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out > 0;
  deflateEnd(&z);
  if (!complete) throw std::runtime_error("compression failed");
  out.resize(n);
}

}  // namespace brenlo
