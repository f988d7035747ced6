#include "client/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace brenlo {

namespace {

constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;

// Written by the main thread, read by the signal handler: a slot's path is
// complete before its flag turns true, and its flag is false before the
// path changes again.
char g_paths[kSlots][kPathMax];
std::atomic<bool> g_used[kSlots];

// Linux directory records as getdents64 returns them.
struct DirRecord {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Removes the files directly inside `dir`, then `dir`; only calls that are
// safe in a signal handler. Libraries write their own temporary files next
// to ours (libzip does so while closing an archive), hence the listing.
void remove_dir_now(const char* dir) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto* record = reinterpret_cast<DirRecord*>(buffer + at);
        const char* name = record->d_name;
        bool dots = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
        if (!dots) ::unlinkat(fd, name, 0);
        at += record->d_reclen;
      }
    }
    ::close(fd);
  }
  ::rmdir(dir);
}

void remove_registered() {
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i].load()) remove_dir_now(g_paths[i]);
}

extern "C" void on_interrupt(int) {
  remove_registered();
  ssize_t ignored = ::write(STDERR_FILENO, kAbortNotice, sizeof kAbortNotice - 1);
  (void)ignored;
  ::_exit(1);
}

extern "C" void on_broken_pipe(int) {
  remove_registered();
  ::_exit(1);
}

void install(int signal_number, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_interrupt_handler() {
  static_assert(std::atomic<bool>::is_always_lock_free);
  install(SIGINT, on_interrupt);
  install(SIGTERM, on_interrupt);
  install(SIGPIPE, on_broken_pipe);
}

void RemoveOnInterrupt::watch(const std::filesystem::path& dir) {
  const std::string& text = dir.native();
  if (slot_ >= 0) throw std::logic_error("already watching a directory");
  if (text.size() >= kPathMax) throw std::runtime_error("temporary path too long");
  for (int i = 0; i < kSlots; ++i) {
    if (!g_used[i].load()) {
      std::memcpy(g_paths[i], text.c_str(), text.size() + 1);
      g_used[i].store(true);
      slot_ = i;
      return;
    }
  }
  throw std::runtime_error("too many temporary directories");
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ >= 0) g_used[slot_].store(false);
}

ScratchDir::ScratchDir() : dir(make_temp_dir()) { guard.watch(dir.path()); }

}  // namespace brenlo
