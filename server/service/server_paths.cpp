/*
 * Locates the task directory beside the running executable and creates the directories the server
 * needs, throwing std::runtime_error when the executable cannot be found or the task directory
 * cannot be made.
 */
#include "server/service/server_paths.h"

#include <stdexcept>
#include <system_error>

#include "common/json_file.h"

namespace brenlo::server {

namespace fs = std::filesystem;

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the server's own executable: " + ec.message());
  return exe.parent_path();
}

fs::path task_dir() { return executable_dir() / "tasks"; }

void prepare_directories(const fs::path& tasks) {
  std::error_code ec;
  fs::create_directories(tasks, ec);
  // The second test catches a path that is no directory although `ec` is clear, hence the separate
  // text.
  if (ec || !fs::is_directory(tasks)) {
    throw std::runtime_error("cannot create the task storage directory " + tasks.string() + ": " +
                             (ec ? ec.message() : std::string("not a directory")));
  }
  ensure_config_dir();
}

}  // namespace brenlo::server
