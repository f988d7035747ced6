/*
 * Starts a program with its output and errors on one pipe and follows it until it is reaped. The
 * constructor sets up pipe and process, read_output hands over what arrives, and wait or stop
 * collects the exit. Both go through reap, which alone records the exit and its status; running()
 * rests on that record. Whoever meets the pipe's end closes it and sets out_fd_ to -1, which later
 * calls take as no more output.
 */
#include "runner/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/cancellation.h"
#include "runner/console.h"

extern char** environ;

namespace brenlo::runner {

namespace {

// Must directly follow the failing call, as it reads errno. posix_spawnp returns its error
// instead, so that one is reported without this helper.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("no program to start");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw system_error("cannot create a pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // Must come after the two copies onto 1 and 2, which stay open while everything from 3 up is
  // closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  // Ignored signals and the signal mask pass through exec, and runner_main ignores SIGPIPE:
  // without this reset the program would ignore it too.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // With the parent's write end closed above, a read can report the end once the last writer is
  // gone.
  if (err != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
  }
  pid_ = pid;
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  try {
    if (running() && !stop()) say("❌ The docker process had to be killed; its container may still be running");
  } catch (const std::exception& e) {
    say(std::string("❌ Error while stopping the docker process: ") + e.what());
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

size_t ChildProcess::read_output(char* buffer, size_t size, int wake_fd) {
  if (out_fd_ < 0) return 0;
  for (;;) {
    throw_if_cancelled();
    // poll skips negative descriptors, so a wake_fd of -1 never fires. Cancellation goes before
    // the wake signal, and that before output, which may stay unread.
    struct pollfd watch[3] = {{out_fd_, POLLIN, 0}, {cancel_fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(watch, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw system_error("cannot read the program's output");
    }
    if (watch[1].revents) throw_if_cancelled();
    if (watch[2].revents) return 0;
    if (!watch[0].revents) continue;
    ssize_t n = ::read(out_fd_, buffer, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw system_error("cannot read the program's output");
    }
    if (n == 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    return static_cast<size_t>(n);
  }
}

bool ChildProcess::reap(bool block) {
  // Once reaped, the pid may belong to another process, so it is not waited for again.
  if (exited_) return true;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_error("cannot wait for the program");
    if (got == 0) return false;
    exited_ = true;
    // A program ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    return true;
  }
}

int ChildProcess::wait() {
  // Most programs are gone once their output ends: a short poll, then
  // sleeps that grow, each cut short by a cancellation.
  auto pause = std::chrono::milliseconds(1);
  while (!reap(false)) {
    if (!sleep_unless_cancelled(pause)) throw_if_cancelled();
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return status_;
}

bool ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  char sink[16 * 1024];
  for (;;) {
    if (reap(false)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Slices of at most 20 ms, so an exit is noticed even while a descendant holds the pipe open
    // and silent. Output is drained because a program blocked on a full pipe could not reach its
    // exit.
    int timeout = static_cast<int>(std::min<long>(left.count(), 20));
    if (out_fd_ >= 0) {
      struct pollfd watch = {out_fd_, POLLIN, 0};
      if (::poll(&watch, 1, timeout) > 0) {
        ssize_t n = ::read(out_fd_, sink, sizeof sink);
        if (n == 0) {
          ::close(out_fd_);
          out_fd_ = -1;
        }
      }
    } else {
      ::poll(nullptr, 0, timeout);
    }
  }
}

bool ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return true;
  auto now = [] { return std::chrono::steady_clock::now(); };
  // Two catchable signals at most: the docker client gives up forwarding
  // and leaves the container behind on the third.
  ::kill(pid_, SIGTERM);
  if (wait_until(now() + grace)) return true;
  ::kill(pid_, SIGINT);
  // With the default grace of 3 s, SIGKILL comes about 12 s after SIGTERM.
  if (wait_until(now() + 3 * grace)) return true;
  ::kill(pid_, SIGKILL);
  reap(true);
  return false;
}

}  // namespace brenlo::runner
