// The readers of one project archive for worker threads: the archive is
// opened and listed once, by whichever thread asks first, and each thread
// that asks takes a reader of its own (the first the one opened, each
// other one ZipReader::another(), which opens the file again and shares
// the listing). The unpack (work_dir.h) and the digests made from the
// archive later (kept_digests.h) take their readers from it. Any thread may
// call take(); each reader it gives belongs to that thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "common/zip_reader.h"

namespace brenlo::runner {

class ArchiveReaders {
 public:
  // Opened at the first take().
  explicit ArchiveReaders(std::filesystem::path archive);
  // Around a reader opened already, which must outlive this object.
  explicit ArchiveReaders(ZipReader& opened);
  ArchiveReaders(const ArchiveReaders&) = delete;
  ArchiveReaders& operator=(const ArchiveReaders&) = delete;

  // A reader for the calling thread. Throws std::runtime_error when the
  // archive cannot be opened (every call, once the first open failed).
  std::shared_ptr<ZipReader> take();

 private:
  const std::filesystem::path path_;
  std::mutex mutex_;
  std::shared_ptr<ZipReader> base_;  // GUARDED_BY(mutex_) until opened, then read-only
  bool open_tried_ = false;          // GUARDED_BY(mutex_)
  bool base_taken_ = false;          // GUARDED_BY(mutex_)
};

}  // namespace brenlo::runner
