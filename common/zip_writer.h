// Writes ZIP archives in the form both archive kinds share: Deflate members,
// "/"-separated UTF-8 names (flagged when not ASCII), modification times and
// mode bits, ZIP64 where needed. Members are compressed on a pool of worker
// threads (see worker_count()) while the calling thread goes on adding
// files, a large file in pieces on several workers at once, and written to
// the archive file by a thread of the writer's own in the order they were
// added, so the archive does not depend on the number of workers. Memory
// stays at a few pieces per worker. One thread uses a ZipWriter.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace brenlo {

class ZipWriter {
 public:
  // Creates (or truncates) the archive file. Throws std::runtime_error.
  // `workers` 0 means worker_count().
  explicit ZipWriter(const std::filesystem::path& archive, int level = 6, unsigned workers = 0);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();  // an archive that was never closed is discarded

  // Adds the regular file at `source` under `name`. Symbolic links are
  // followed: the member gets the target's contents, time and mode. Throws
  // for a file that does not exist or is dated before 1980; a file that
  // cannot be read makes close() throw.
  void add_file(const std::filesystem::path& source, const std::string& name);
  // The same for a caller that already holds the file's stat().
  void add_file(const std::filesystem::path& source, const std::string& name, const struct stat& st);

  // Writes the rest of the archive out. Throws std::runtime_error, or
  // Cancelled when the program is cancelled meanwhile.
  void close();

  size_t size() const { return count_; }

  // The largest piece of a file one worker compresses.
  static constexpr size_t kPieceSize = size_t{1} << 20;

 private:
  struct Member;
  struct Piece;
  struct Slot;

  bool can_take() const REQUIRES(mutex_);  // a worker may take the next piece
  void work();
  void write_all();
  void write_piece(Piece& piece, Slot& slot);
  void write_central_directory();
  void put(const void* data, size_t size);
  void patch(uint64_t offset, const void* data, size_t size);
  void flush();
  void stop() noexcept;

  std::filesystem::path path_;
  int level_;
  int fd_ = -1;
  size_t count_ = 0;
  bool closed_ = false;

  // Shared between the caller, the workers and the writing thread.
  Mutex mutex_;
  CondVar work_ready_;
  CondVar piece_done_;
  std::deque<Member> members_ GUARDED_BY(mutex_);  // grows only; elements never move
  std::deque<Piece> pieces_ GUARDED_BY(mutex_);    // in archive order
  // Piece k's result waits in slot k % slots_.size(). Each slot is handed
  // over by its `ready` flag, set and cleared with mutex_ held: a worker
  // fills a slot that is not ready, the writing thread reads a ready one
  // without the lock (no worker touches it until next_to_write_ moves past).
  std::vector<Slot> slots_;  // sized once, before the threads start
  size_t next_to_compress_ GUARDED_BY(mutex_) = 0;
  size_t next_to_write_ GUARDED_BY(mutex_) = 0;
  uint64_t in_flight_ GUARDED_BY(mutex_) = 0;      // bytes of the pieces taken and not yet written
  uint64_t untaken_bytes_ GUARDED_BY(mutex_) = 0;  // bytes of the pieces added and not yet taken
  uint64_t in_flight_limit_ = 0;                   // set before the threads start
  bool adding_done_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  std::string error_ GUARDED_BY(mutex_);

  // Owned by the writing thread until it ends.
  std::vector<uint8_t> buffer_;
  uint64_t flushed_ = 0;  // archive bytes already handed to the file
  std::string central_;
  uint64_t written_members_ = 0;

  std::vector<std::thread> workers_;
  std::thread writer_;
};

}  // namespace brenlo
