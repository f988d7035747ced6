/*
 * Marks a running process by a locked file in a shared directory, and finds the files whose owners
 * are gone. InstanceLock locks and fills a claim file before renaming it, so the lock name never
 * shows an unlocked or half-written record. dead_instances() tries the same flock on the files
 * with a valid id: success means that no process holds it. That lock then stays with the returned
 * DeadInstance until release_dead() removes the file and lets go.
 */
#include "runner/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/json_file.h"
#include "common/json_member.h"
#include "common/token_store.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kClaimSuffix = ".claim";

// Eight random bytes become 16 lowercase hex digits, high half first: 0x3f gives "3f". A short or
// interrupted getrandom is continued until all eight are in.
std::string random_id() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("the random generator failed: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

bool is_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > 64 * 1024) return text;
  }
}

// True when `fd` is still the file at `path`: nobody removed or replaced it
// between opening and locking.
bool same_file(int fd, const fs::path& path) {
  struct stat opened, named;
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

fs::path lock_directory() { return token_store::token_store_path().parent_path() / "runners"; }

InstanceLock::InstanceLock(const fs::path& dir, const fs::path& temp_dir, Disk& disk) : id_(random_id()) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path claim = dir / (id_ + std::string(kClaimSuffix));
  fd_ = FileDescriptor(::open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) throw std::runtime_error("cannot create " + claim.string() + ": " + std::strerror(errno));
  // flock belongs to the open file and not to its name, so the lock survives the rename below.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::unlink(claim.c_str());
    throw std::runtime_error("cannot lock " + claim.string() + ": " + std::strerror(err));
  }
  Json record = Json::object();
  record["temp_dir"] = temp_dir.string();
  record["pid"] = static_cast<long>(::getpid());
  const std::string text = record.dump() + "\n";
  file_ = dir / (id_ + std::string(kLockSuffix));
  int err = write_fully(fd_.get(), text.data(), text.size());
  if (err == 0) {
    try {
      disk.rename(claim, file_);
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  // The destructor does not run when the constructor throws, so the claim has to be removed here.
  if (err != 0) {
    ::unlink(claim.c_str());
    throw std::runtime_error("cannot write " + file_.string() + ": " + std::strerror(err));
  }
}

// fd_ is closed only after this body, so the name is gone before the lock is released.
InstanceLock::~InstanceLock() { ::unlink(file_.c_str()); }

std::vector<DeadInstance> dead_instances(const fs::path& dir) {
  std::vector<DeadInstance> dead;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const bool lock = name.ends_with(kLockSuffix), claim = name.ends_with(kClaimSuffix);
    // For "0123456789abcdef.lock", 21 - 5 leaves the 16 digits of the id. With a name shorter than
    // the suffix the count wraps round and substr takes the whole name, which the next test
    // rejects for having neither suffix.
    const std::string id = name.substr(0, name.size() - (lock ? kLockSuffix.size() : kClaimSuffix.size()));
    if ((!lock && !claim) || !is_id(id)) continue;
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live runner holds it
    // The owner may have removed the file between the open and the flock, and a lock on an
    // unlinked file says nothing about the path.
    if (!same_file(fd.get(), path)) continue;
    if (claim) {  // it died before it made a single file
      ::unlink(path.c_str());
      continue;
    }
    // The system's temporary directory stands unless the record holds an absolute path, so an
    // unreadable record still yields an entry.
    DeadInstance instance{id, fs::temp_directory_path(ec), path, std::move(fd)};
    Json record = Json::parse(read_all(instance.lock.get()), nullptr, false);
    if (record.is_object()) {
      std::string temp_dir = string_member(record, "temp_dir").value_or("");
      if (!temp_dir.empty() && fs::path(temp_dir).is_absolute()) instance.temp_dir = temp_dir;
    }
    dead.push_back(std::move(instance));
  }
  return dead;
}

void release_dead(DeadInstance& dead) {
  if (same_file(dead.lock.get(), dead.lock_file)) ::unlink(dead.lock_file.c_str());
  dead.lock = FileDescriptor();
}

}  // namespace brenlo::runner
