/*
 * Turns files into a ZIP archive through a pipeline of threads. add_file() cuts a file into pieces
 * and queues them; workers in work() take batches, read and compress them and leave the results in
 * a ring of slots; the thread in write_all() empties the slots in queue order, completes each
 * member's local header and ends with the central directory. The queue and its counters are shared
 * under mutex_, and the first failure recorded in failed_ and error_ makes the other threads stop.
 * Only a close() that succeeds keeps the archive: stop() deletes it otherwise.
 */
#include "common/zip_writer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "common/cancellation.h"
#include "common/deflate_piece.h"
#include "common/file_descriptor.h"
#include "common/worker_count.h"
#include "common/zip_records.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFlushSize = size_t{1} << 20;
// Small files travel in batches: one hand-over per batch, not per file.
constexpr size_t kBatchPieces = 64;
constexpr size_t kBatchBytes = size_t{256} << 10;

void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void le64(std::string& out, uint64_t v) {
  le32(out, static_cast<uint32_t>(v));
  le32(out, static_cast<uint32_t>(v >> 32));
}

std::string errno_text() { return std::strerror(errno); }

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool read_at(int fd, uint8_t* data, size_t size, uint64_t offset) {
  const int status = read_fully_at(fd, data, size, offset);
  if (status > 0) throw std::runtime_error(std::strerror(status));
  return status == 0;
}

}  // namespace

// Pieces point to their member, so it must keep its address. Once it is queued, workers read only
// `source` and the writing thread alone uses `record`, which is why neither takes the lock for it.
struct ZipWriter::Member {
  fs::path source;
  // Offset, checksum and compressed size are filled in by the writing thread.
  ZipRecord record;
};

// A byte range of one member. A file of 2.5 MiB gives offsets 0, 1 MiB and 2 MiB, the third 512
// KiB long with `last` set.
struct ZipWriter::Piece {
  Member* member = nullptr;
  uint64_t offset = 0;
  size_t size = 0;
  bool last = false;
};

// The result of one piece: `crc` covers its uncompressed bytes, and a non-empty `error` means that
// the other results must not be used.
struct ZipWriter::Slot {
  bool ready = false;
  std::vector<uint8_t> data;
  uint32_t crc = 0;
  std::string error;
};

ZipWriter::ZipWriter(const fs::path& archive, int level, unsigned workers) : path_(archive), level_(level) {
  fd_ = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot create archive " + archive.string() + ": " + errno_text());
  unsigned n = workers == 0 ? worker_count() : workers;
  workers_.reserve(n);
  // Room for two full batches per worker and one piece more: 129 slots for one worker.
  slots_.resize(2 * kBatchPieces * n + 1);
  in_flight_limit_ = 3 * kPieceSize * n;
  try {
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    writer_ = std::thread([this] { write_all(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, so the threads already started must
    // be joined here; destroying a joinable std::thread ends the program.
    stop();
    throw;
  }
}

ZipWriter::~ZipWriter() { stop(); }

// Ends the threads and drops an archive that is not closed. It may run twice, as after a failed
// close() and then in the destructor: joined threads and a closed fd_ are skipped.
void ZipWriter::stop() noexcept {
  {
    MutexLock lock(mutex_);
    if (!closed_ && !failed_) {
      failed_ = true;
      error_ = "the archive was discarded";
    }
  }
  work_ready_.notify_all();
  piece_done_.notify_all();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  // Joined before fd_ is closed, since the writing thread may still be using it.
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!closed_) ::unlink(path_.c_str());
}

void ZipWriter::add_file(const fs::path& source, const std::string& name) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) throw std::runtime_error("cannot read " + source.string() + ": " + errno_text());
  add_file(source, name, st);
}

void ZipWriter::add_file(const fs::path& source, const std::string& name, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("cannot read " + source.string() + ": not a regular file");
  std::optional<uint32_t> when = zip_dos_time(st.st_mtime);
  if (!when) throw std::runtime_error("cannot store " + source.string() + ": ZIP cannot hold a time before 1980");

  Member m;
  m.source = source;
  ZipRecord& r = m.record;
  r.name = name;
  r.flags = zip_name_flags(name);
  // The speed hint of general-purpose bits 1 and 2.
  if (level_ <= 2) r.flags |= 0x0004;
  else if (level_ >= 8) r.flags |= 0x0002;
  r.dos_time = static_cast<uint16_t>(*when);
  r.dos_date = static_cast<uint16_t>(*when >> 16);
  r.mode = static_cast<uint32_t>(S_IFREG | (st.st_mode & 07777));
  // The size is fixed here: a file that grows later is stored up to this length, and one that
  // shrinks makes its piece fail.
  r.size = static_cast<uint64_t>(st.st_size);
  r.zip64_local = zip_needs_zip64_local(r.size);
  bool wake = false;
  {
    MutexLock lock(mutex_);
    // A failure on another thread reaches the caller here, at the next file, or else in close().
    if (failed_) throw std::runtime_error(error_);
    Member* member = &members_.emplace_back(std::move(m));
    const uint64_t size = member->record.size;
    uint64_t offset = 0;
    // The body runs once even for an empty file, whose single piece of 0 bytes is both first and
    // last; without it the member would get no header.
    do {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceSize, size - offset));
      pieces_.push_back(Piece{member, offset, n, offset + n == size});
      offset += n;
    } while (offset < size);
    untaken_bytes_ += size;
    // Small files wake a worker once there is a batch for it, not each one:
    // a wake-up costs more than packing a tiny file. close() wakes them all.
    wake = pieces_.size() - next_to_compress_ >= kBatchPieces || untaken_bytes_ >= kBatchBytes;
  }
  if (wake) work_ready_.notify_one();
  ++count_;
}

void ZipWriter::close() {
  if (closed_) return;
  {
    MutexLock lock(mutex_);
    adding_done_ = true;
  }
  // Workers may be asleep beside a batch too small to have woken them, and the writing thread may
  // already have written everything queued.
  work_ready_.notify_all();
  piece_done_.notify_all();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  if (writer_.joinable()) writer_.join();
  std::string error;
  {
    MutexLock lock(mutex_);
    if (failed_) error = error_;
  }
  // A cancellation asked for before the archive is complete ends it, even
  // when the workers had nothing left to do when it came.
  if (error.empty() && cancelled()) error = "cancelled";
  if (error.empty() && ::close(fd_) != 0) {
    // The descriptor is given up even after a failed close, so stop() must not close it again.
    fd_ = -1;
    error = "cannot write archive: " + errno_text();
  }
  if (!error.empty()) {
    stop();
    // A cancellation takes precedence over the error text, which may be only its consequence.
    throw_if_cancelled();
    throw std::runtime_error(error);
  }
  fd_ = -1;
  MutexLock lock(mutex_);
  closed_ = true;
}

// The next piece needs a free slot and room in the memory budget. With 129 slots and
// next_to_write_ at 10, piece 138 may go but 139 must wait, as it would share slot 10. A piece may
// go whatever its size when nothing is in flight, so the budget cannot stall the queue.
bool ZipWriter::can_take() const {
  size_t k = next_to_compress_;
  return k < pieces_.size() && k < next_to_write_ + slots_.size() &&
         (in_flight_ == 0 || in_flight_ + pieces_[k].size <= in_flight_limit_);
}

void ZipWriter::work() {
  std::optional<PieceCompressor> compressor;
  std::vector<uint8_t> input;
  std::vector<Piece> batch;
  std::vector<Slot> results(kBatchPieces);
  for (;;) {
    size_t first = 0;
    bool more = false;
    bool all_taken = false;
    batch.clear();
    {
      MutexLock lock(mutex_);
      while (!(failed_ || can_take() || (adding_done_ && next_to_compress_ == pieces_.size()))) work_ready_.wait(mutex_);
      // Without a failure, the wait ends with nothing to take only when adding is done and the
      // queue is used up.
      if (failed_ || !can_take()) return;
      first = next_to_compress_;
      size_t bytes = 0;
      // The byte limit is tested after a piece is added, so a 1 MiB piece at the front makes a
      // batch of its own. Pieces are copied because the caller may extend pieces_ once the lock is
      // released.
      do {
        const Piece& piece = pieces_[next_to_compress_++];
        batch.push_back(piece);
        bytes += piece.size;
        in_flight_ += piece.size;
        untaken_bytes_ -= piece.size;
      } while (batch.size() < kBatchPieces && bytes < kBatchBytes && can_take());
      more = can_take();
      all_taken = adding_done_ && next_to_compress_ == pieces_.size();
    }
    // Work left: the next worker is woken by this one, and so on, as many
    // as there is work for. None left for good: the others may end.
    if (all_taken) work_ready_.notify_all();
    else if (more) work_ready_.notify_one();
    if (cancelled()) {
      // Packing is the long part: a cancellation ends it between batches.
      {
        MutexLock lock(mutex_);
        // The pieces just taken will never become ready, so failed_ has to release the writing
        // thread from waiting for them.
        if (!failed_) {
          failed_ = true;
          error_ = "cancelled";
        }
      }
      work_ready_.notify_all();
      piece_done_.notify_all();
      return;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const Piece& piece = batch[i];
      Slot& result = results[i];
      result.error.clear();
      try {
        // Created inside the try, so that an exception from it becomes the piece's error instead
        // of leaving the thread function and ending the program.
        if (!compressor) compressor.emplace(level_);
        // The bytes before the piece are read again as its Deflate window, so matches can reach
        // back over the cut without waiting for the worker that has the earlier piece. A piece at
        // offset 0 has none.
        size_t before = static_cast<size_t>(std::min<uint64_t>(kDeflateWindow, piece.offset));
        input.resize(before + piece.size);
        int fd = ::open(piece.member->source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error(errno_text());
        bool complete;
        try {
          complete = read_at(fd, input.data(), input.size(), piece.offset - before);
        } catch (...) {
          ::close(fd);
          throw;
        }
        ::close(fd);
        if (!complete) throw std::runtime_error("the file shrank while it was being packed");
        const uint8_t* data = input.data() + before;
        result.crc = static_cast<uint32_t>(libdeflate_crc32(0, data, piece.size));
        compressor->compress(input.data(), before, data, piece.size, piece.last, result.data);
      } catch (const std::exception& e) {
        // Kept with the piece rather than raised at once, so that of several unreadable files the
        // one added first is reported.
        result.error = "cannot read " + piece.member->source.string() + ": " + e.what();
      }
    }
    {
      MutexLock lock(mutex_);
      for (size_t i = 0; i < batch.size(); ++i) {
        Slot& slot = slots_[(first + i) % slots_.size()];
        // Swapping keeps the time under the lock short and hands the slot's old storage to this
        // worker.
        slot.data.swap(results[i].data);
        slot.crc = results[i].crc;
        slot.error.swap(results[i].error);
        slot.ready = true;
      }
    }
    piece_done_.notify_one();  // only the writing thread waits for it
  }
}

void ZipWriter::write_all() {
  try {
    for (;;) {
      size_t first = 0;
      size_t count = 0;
      bool more = false;
      {
        MutexLock lock(mutex_);
        // Only the next piece in order counts: results ready further on do not end the wait.
        while (!(failed_ || (next_to_write_ < pieces_.size() && slots_[next_to_write_ % slots_.size()].ready) ||
                 (adding_done_ && next_to_write_ == pieces_.size())))
          piece_done_.wait(mutex_);
        if (failed_) return;
        if (next_to_write_ == pieces_.size()) break;
        first = next_to_write_;
        // Takes the unbroken run of ready slots: with 5, 6 and 8 ready, 5 and 6 are written and 8
        // waits for 7. The bound on `count` keeps the run from going round the ring twice.
        while (first + count < pieces_.size() && count < slots_.size() &&
               slots_[(first + count) % slots_.size()].ready)
          ++count;
      }
      // Until next_to_write_ moves past them, no worker touches these slots,
      // and pieces_ only grows at its end (its elements stay in place).
      size_t bytes = 0;
      for (size_t i = first; i < first + count; ++i) {
        Slot& slot = slots_[i % slots_.size()];
        if (!slot.error.empty()) throw std::runtime_error(slot.error);
        Piece piece;
        {
          MutexLock lock(mutex_);
          piece = pieces_[i];
        }
        write_piece(piece, slot);
        bytes += piece.size;
        if (slot.data.capacity() > kBatchBytes) std::vector<uint8_t>().swap(slot.data);  // memory stays bounded
      }
      {
        MutexLock lock(mutex_);
        // Cleared under the same lock that moves next_to_write_, so a slot never counts as free
        // while still marked ready.
        for (size_t i = first; i < first + count; ++i) slots_[i % slots_.size()].ready = false;
        next_to_write_ += count;
        in_flight_ -= bytes;
        more = can_take();
      }
      if (more) work_ready_.notify_one();  // room again: workers wake one another from there
    }
    // Reached only when adding is done and each queued piece is written; a failure returns or
    // throws before it.
    write_central_directory();
    flush();
  } catch (const std::exception& e) {
    {
      MutexLock lock(mutex_);
      if (!failed_) {
        failed_ = true;
        error_ = e.what();
      }
    }
    work_ready_.notify_all();
    piece_done_.notify_all();
  }
}

// Relies on getting a member's pieces in file order, since checksum and compressed size build up
// in its record from one call to the next.
void ZipWriter::write_piece(Piece& piece, Slot& slot) {
  ZipRecord& m = piece.member->record;
  if (piece.offset == 0) {
    m.header_offset = flushed_ + buffer_.size();
    // Checksum and sizes are patched in once the member is written.
    ZipRecord blank = m;
    blank.crc = 0;
    blank.size = 0;
    blank.compressed = 0;
    // The copy keeps the name and zip64_local, so the header already has its final length and can
    // be patched in place.
    std::string h = zip_local_header(blank);
    put(h.data(), h.size());
  }
  put(slot.data.data(), slot.data.size());
  // Joins the checksums of two neighbouring stretches; the length needed is that of the second one
  // uncompressed, not of its Deflate data.
  m.crc = piece.offset == 0 ? slot.crc
                            : static_cast<uint32_t>(crc32_combine(m.crc, slot.crc, static_cast<z_off_t>(piece.size)));
  m.compressed += slot.data.size();
  if (!piece.last) return;

  // The header went out without a ZIP64 field and cannot grow now that data follows it.
  if (!m.zip64_local && m.compressed >= kZipMax32)
    throw std::runtime_error("cannot add " + m.name + " to the archive: it does not fit");
  std::string fields;
  le32(fields, m.crc);
  if (m.zip64_local) {
    // The checksum sits 14 bytes in, after the signature and five 16-bit fields. With ZIP64 only
    // it is patched here, as the two 32-bit sizes behind it must stay kZipMax32.
    patch(m.header_offset + 14, fields.data(), fields.size());
    fields.clear();
    le64(fields, m.size);
    le64(fields, m.compressed);
    patch(m.header_offset + zip_local_zip64_sizes_offset(m), fields.data(), fields.size());
  } else {
    // The compressed size comes first here, the other way round from the ZIP64 field.
    le32(fields, static_cast<uint32_t>(m.compressed));
    le32(fields, static_cast<uint32_t>(m.size));
    patch(m.header_offset + 14, fields.data(), fields.size());
  }
  append_zip_central_record(central_, m);
  ++written_members_;
  std::string().swap(m.name);  // the central record holds it now
}

void ZipWriter::write_central_directory() {
  // Both values are taken before put() moves the end of the archive and central_ is emptied.
  uint64_t offset = flushed_ + buffer_.size();
  uint64_t size = central_.size();
  put(central_.data(), central_.size());
  std::string().swap(central_);
  std::string e = zip_end_records(written_members_, offset, size);
  put(e.data(), e.size());
}

void ZipWriter::put(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), p, p + size);
  if (buffer_.size() >= kFlushSize) flush();
}

// Overwrites bytes already put. A header enters the buffer in one put() and flush() empties the
// buffer whole, so its fields are never split between file and memory. With flushed_ at 1000,
// offset 1014 is buffer byte 14.
void ZipWriter::patch(uint64_t offset, const void* data, size_t size) {
  if (offset >= flushed_) {
    std::memcpy(buffer_.data() + (offset - flushed_), data, size);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // pwrite() leaves the file position alone, so the next flush() still appends at the end.
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write archive: " + errno_text());
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void ZipWriter::flush() {
  const uint8_t* p = buffer_.data();
  size_t left = buffer_.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write archive: " + errno_text());
    p += n;
    left -= static_cast<size_t>(n);
  }
  // What the buffer loses flushed_ gains, so their sum stays the archive's length, from which
  // header offsets are taken.
  flushed_ += buffer_.size();
  buffer_.clear();
}

}  // namespace brenlo
