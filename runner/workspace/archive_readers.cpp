#include "runner/workspace/archive_readers.h"

#include <stdexcept>
#include <utility>

namespace brenlo::runner {

ArchiveReaders::ArchiveReaders(std::filesystem::path archive) : path_(std::move(archive)) {}

ArchiveReaders::ArchiveReaders(ZipReader& opened)
    : base_(std::shared_ptr<ZipReader>(&opened, [](ZipReader*) {})), open_tried_(true) {}

std::shared_ptr<ZipReader> ArchiveReaders::take() {
  std::shared_ptr<ZipReader> base;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_tried_) {
      open_tried_ = true;
      base_ = std::make_shared<ZipReader>(path_);  // a throw leaves base_ empty for good
    }
    if (!base_) throw std::runtime_error("cannot read the archive " + path_.string());
    if (!base_taken_) {
      base_taken_ = true;
      return base_;
    }
    base = base_;
  }
  // Outside the lock: another() opens the file again.
  return base->another();
}

}  // namespace brenlo::runner
