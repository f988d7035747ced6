#include "runner/env_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/temp_file.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

namespace {

constexpr auto kOpenCheck = std::chrono::milliseconds(20);

}  // namespace

EnvHandover::EnvHandover(std::string text, const std::string& prefix) : text_(std::move(text)) {
  dir_ = make_temp_dir(prefix);  // private (0700): nobody else can open the pipe
  path_ = dir_ / "env";
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    const int error = errno;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error("cannot make " + path_.string() + ": " + std::strerror(error));
  }
  writer_ = std::thread([this] { write_when_opened(); });
}

EnvHandover::~EnvHandover() {
  stop_ = true;
  writer_.join();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void EnvHandover::write_when_opened() {
  int fd = -1;
  // A writer's non-blocking open succeeds only once a reader has the pipe open.
  while (!stop_) {
    fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) break;
    std::this_thread::sleep_for(kOpenCheck);
  }
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Gone from the file system while the reader holds it: nobody else opens it.
  std::error_code ec;
  fs::remove(path_, ec);
  size_t done = 0;
  while (done < text_.size()) {
    const ssize_t n = ::write(fd, text_.data() + done, text_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the reader went away
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  handed_over_ = done == text_.size();
}

}  // namespace brenlo::runner
