/*
 * Clears what dead runners left behind, working through the docker command line and the file
 * system. The sweep turns each dead instance into a name prefix, and that prefix into a test on
 * mount sources. The test goes down through the removing and the listing function, which both
 * start docker by way of the same command runner. For each instance the order is containers,
 * directories, plain files, lock. Failures of docker or of a removal are printed and the work goes
 * on with the next item.
 */
#include "runner/workspace/orphans.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/cancellation.h"
#include "common/json_file.h"
#include "runner/console.h"
#include "runner/instance_lock.h"
#include "runner/workspace/work_dir.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

namespace {

// One line per container: a JSON array of its id and its mounts' sources.
constexpr char kMountsFormat[] = "[{{json .Id}}{{range .Mounts}},{{json .Source}}{{end}}]";

// Trailing carriage returns and spaces are cut and blank lines dropped, so "ab\r\n\ncd" gives "ab"
// and "cd"; the last line needs no newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Ids go back onto a docker command line, so only lowercase hex passes: a word beginning with "-"
// could be taken for an option.
bool is_container_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string short_id(const std::string& id) { return id.substr(0, 12); }

// `path` in one spelling: lexically normal, without a trailing "/".
std::string path_key(const fs::path& path) {
  fs::path plain = path.lexically_normal();
  // Normalizing "/tmp/x/" keeps the final slash, which leaves the file name empty; the parent path
  // is then "/tmp/x". The root "/" has no relative part and stays as it is.
  if (!plain.has_filename() && plain.has_relative_path()) plain = plain.parent_path();
  return plain.string();
}

}  // namespace

CommandResult run_command(ProcessLauncher& processes, const std::vector<std::string>& argv) {
  std::unique_ptr<Process> process = processes.start(argv);
  CommandResult result;
  char buffer[16 * 1024];
  while (size_t n = process->read_output(buffer, sizeof buffer)) {
    // Output beyond about 16 MiB is still read but dropped, so that the child does not block on a
    // full pipe and its end can be waited for.
    if (result.output.size() < 16 * 1024 * 1024) result.output.append(buffer, n);
  }
  result.status = process->wait();
  return result;
}

MountTest mounts_one_of(const std::vector<fs::path>& dirs) {
  std::set<std::string> wanted;
  for (const fs::path& dir : dirs) {
    wanted.insert(path_key(dir));
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    // Resolving fails for a directory that no longer exists; then only the spelling given counts.
    if (!ec) wanted.insert(path_key(canonical));
  }
  return [wanted](const fs::path& source) { return wanted.count(path_key(source)) > 0; };
}

MountTest mounts_below(const fs::path& temp_dir, const std::string& prefix) {
  std::set<std::string> parents = {path_key(temp_dir)};
  std::error_code ec;
  fs::path canonical = fs::canonical(temp_dir, ec);
  if (!ec) parents.insert(path_key(canonical));
  return [parents, prefix](const fs::path& source) {
    // Compares text only, and only the direct parent: with "/tmp" and prefix "a-7-", "/tmp/a-7-x"
    // matches but "/tmp/a-7-x/sub" does not.
    fs::path plain(path_key(source));
    return parents.count(plain.parent_path().string()) > 0 && plain.filename().string().starts_with(prefix);
  };
}

std::vector<std::string> containers_mounting(ProcessLauncher& processes, const MountTest& wanted) {
  std::vector<std::string> found;
  try {
    CommandResult ps = run_command(processes, {"docker", "ps", "-q", "--no-trunc"});
    if (ps.status != 0) {
      say("❌ Cannot list the running containers: docker ps ended with status " + std::to_string(ps.status));
      return found;
    }
    std::vector<std::string> command = {"docker", "inspect", "--format", kMountsFormat};
    for (const std::string& id : lines_of(ps.output))
      if (is_container_id(id)) command.push_back(id);
    // Four words are the fixed part of the command, so no id was added; docker inspect needs at
    // least one.
    if (command.size() == 4) return found;
    // A container that ends meanwhile makes inspect fail for it alone: the
    // lines of the others still count.
    CommandResult inspect = run_command(processes, command);
    for (const std::string& line : lines_of(inspect.output)) {
      // With exceptions off, a malformed line gives a discarded value, which is no array and is
      // skipped below.
      Json entry = Json::parse(line, nullptr, false);
      if (!entry.is_array() || entry.empty() || !entry[0].is_string()) continue;
      const std::string id = entry[0].get<std::string>();
      if (!is_container_id(id)) continue;
      // Element 0 is the id, the mounts follow. Stopping at the first match lists a container
      // once, however many of its mounts match.
      for (size_t i = 1; i < entry.size(); ++i) {
        if (entry[i].is_string() && wanted(fs::path(entry[i].get<std::string>()))) {
          found.push_back(id);
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    say(std::string("❌ Cannot look for left-over containers: ") + e.what());
  }
  return found;
}

std::vector<std::string> remove_containers_mounting(ProcessLauncher& processes, const MountTest& wanted) {
  std::vector<std::string> removed;
  for (const std::string& id : containers_mounting(processes, wanted)) {
    // Caught per container, so that one failure does not keep the rest from being removed.
    try {
      CommandResult rm = run_command(processes, {"docker", "rm", "-f", id});
      if (rm.status == 0) {
        say("🧹 Stopped and removed container " + short_id(id));
        removed.push_back(id);
      } else {
        say("❌ Cannot remove container " + short_id(id) + ": docker rm ended with status " +
            std::to_string(rm.status));
      }
    } catch (const std::exception& e) {
      say("❌ Cannot remove container " + short_id(id) + ": " + e.what());
    }
  }
  return removed;
}

void sweep_orphans(const fs::path& lock_dir, ProcessLauncher& processes) {
  std::vector<DeadInstance> dead;
  try {
    dead = dead_instances(lock_dir);
  } catch (const std::exception& e) {
    say(std::string("❌ Cannot look for runners that died: ") + e.what());
    return;
  }
  for (DeadInstance& instance : dead) {
    throw_if_cancelled();
    // The closing "-" keeps id "12" from matching entries of id "123".
    const std::string prefix = std::string(kWorkFilePrefix) + instance.id + "-";
    std::vector<fs::path> dirs, files;
    std::error_code ec;
    // A directory that cannot be read ends the loop without throwing; the entries found so far are
    // still handled.
    for (auto it = fs::directory_iterator(instance.temp_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!it->path().filename().string().starts_with(prefix)) continue;
      struct stat st;
      // lstat looks at a link itself, so a link to a directory lands among the files and only the
      // link is deleted.
      if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
      (S_ISDIR(st.st_mode) ? dirs : files).push_back(it->path());
    }
    say("🧹 Cleaning up after runner " + instance.id + ", which stopped without doing so");
    // Containers go first, since a running one could still write into the directories removed
    // next.
    remove_containers_mounting(processes, mounts_below(instance.temp_dir, prefix));
    for (const fs::path& dir : dirs) {
      std::error_code removed = remove_work_dir(dir);
      if (removed)
        say("❌ Clean-up failed: cannot remove " + dir.string() + ": " + removed.message());
      else
        say("🧹 Removed work directory " + dir.string());
    }
    for (const fs::path& file : files) {
      std::error_code removed;
      fs::remove(file, removed);
      if (removed)
        say("❌ Clean-up failed: cannot delete " + file.string() + ": " + removed.message());
      else
        say("🧹 Removed archive " + file.string());
    }
    release_dead(instance);
  }
}

}  // namespace brenlo::runner
