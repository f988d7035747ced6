// Handing a task's environment to `docker run` without its values ever being
// on a command line or in a file on disk: a named pipe of mode 0600 in the
// runner's work area, named with "--env-file"; a thread of its own writes
// the variables into it once the docker client opens it, and the pipe is
// removed as soon as they have been read (or when this object goes, if the
// client never came for them). Created and ended on the task thread.
// POSIX (mkfifo).
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace brenlo::runner {

class EnvHandover {
 public:
  // Makes the pipe (its name begins with `prefix`) and starts the writer.
  // Throws std::runtime_error when the pipe cannot be made.
  EnvHandover(std::string text, const std::string& prefix);
  ~EnvHandover();
  EnvHandover(const EnvHandover&) = delete;
  EnvHandover& operator=(const EnvHandover&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether the docker client has read the variables (the pipe is gone).
  bool handed_over() const { return handed_over_; }

 private:
  void write_when_opened();

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handed_over_{false};
  std::thread writer_;
};

}  // namespace brenlo::runner
