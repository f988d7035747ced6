#include "runner/workspace/kept_digests.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/sha256.h"

namespace brenlo::runner {

namespace {

// Members per worker below which another worker is not worth its thread.
constexpr size_t kMembersPerWorker = 16;

}  // namespace

PendingDigests::PendingDigests(TempPath archive, std::vector<WrittenMember> members)
    : archive_(std::move(archive)), readers_(archive_.path()), members_(std::move(members)), digests_(members_.size()) {}

PendingDigests::~PendingDigests() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
}

void PendingDigests::work() noexcept {
  try {
    std::shared_ptr<ZipReader> mine;
    for (;;) {
      if (stop_ || failed_) return;
      const size_t k = next_.fetch_add(1);
      if (k >= members_.size()) return;
      if (!mine) mine = readers_.take();
      Sha256 digest;
      mine->read(members_[k].index, [&](const char* data, size_t size) { digest.update(data, size); });
      digests_[k] = digest.hex();
    }
  } catch (const std::exception&) {
    failed_ = true;
  }
}

void PendingDigests::start(size_t workers) {
  if (!threads_.empty() || members_.empty()) return;
  workers = std::clamp<size_t>(members_.size() / kMembersPerWorker, 1, std::max<size_t>(workers, 1));
  for (size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      // Only what the machine leaves idle: the container starting and the
      // program running come first.
      sched_param none{};
      ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
      work();
    });
  }
}

void PendingDigests::add_helpers() {
  if (helped_) return;
  helped_ = true;
  const size_t left = members_.size() - std::min(members_.size(), next_.load());
  const size_t helpers = std::min<size_t>(left / kMembersPerWorker, std::max<size_t>(worker_count(), 1) - 1);
  for (size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
}

void PendingDigests::hurry() { add_helpers(); }

std::optional<std::map<std::string, std::string>> PendingDigests::take() {
  // What is left is waited for: hashed at the caller's priority, on as many
  // threads as it is worth (the idle ones may be starved on a busy machine).
  add_helpers();
  work();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  if (failed_ || stop_ || next_ < members_.size()) return std::nullopt;
  std::map<std::string, std::string> digests;
  for (size_t k = 0; k < members_.size(); ++k) digests.emplace(members_[k].path, std::move(digests_[k]));
  return digests;
}

}  // namespace brenlo::runner
