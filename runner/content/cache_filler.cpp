/*
 * Runs one background fill at a time: a thread that hands archive members to the content cache one
 * by one, looks at the stop flag before each, and trims the cache at the end.
 */
#include "runner/content/cache_filler.h"

#include <exception>
#include <memory>

namespace brenlo::runner {

CacheFiller::~CacheFiller() { stop(); }

void CacheFiller::wait() {
  if (thread_.joinable()) thread_.join();
}

void CacheFiller::stop() {
  stop_ = true;
  wait();
}

void CacheFiller::start(MemberList list, std::vector<size_t> members, FileDescriptor archive) {
  // Joined first: assigning to a thread that is still joinable would end the program.
  wait();
  stop_ = false;
  auto fd = std::make_shared<FileDescriptor>(std::move(archive));
  thread_ = std::thread([this, list = std::move(list), members = std::move(members), fd] {
    try {
      for (size_t i : members) {
        if (stop_) return;
        const ArchiveMember& m = list.members.at(i);
        cache_.add(m.member.sha256, m.member.size, m.crc, fd->get(), m.offset, m.compressed);
      }
      cache_.trim();
    } catch (const std::exception&) {
      // Not what the list says, or unreadable: the rest stays uncached.
    }
  });
}

}  // namespace brenlo::runner
