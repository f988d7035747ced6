#include "server/service/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace brenlo::server {

namespace fs = std::filesystem;

std::optional<ProcessUsage> process_usage(const fs::path& proc) {
  ProcessUsage usage;
  std::ifstream stat_file(proc / "self" / "stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // The program's name, in parentheses, may hold spaces: the fields after
  // it are counted from its closing parenthesis (field 3, the state, first).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
  for (int n = 3; n <= 24 && fields >> field; ++n) {
    try {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
      if (n == 22) start_ticks = std::stoull(field);
      if (n == 23) vsize = std::stoull(field);
      if (n == 24) rss_pages = std::stoull(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return std::nullopt;
  usage.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  usage.virtual_bytes = vsize;
  usage.resident_bytes = rss_pages * static_cast<unsigned long long>(page);

  // The start: the boot time ("btime" in /proc/stat) and the ticks since it.
  std::ifstream system_stat(proc / "stat");
  std::string line;
  while (std::getline(system_stat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      usage.start_time_seconds =
          static_cast<double>(std::stoull(line.substr(6))) + static_cast<double>(start_ticks) / static_cast<double>(ticks);
      break;
    }
  }

  std::error_code ec;
  for (fs::directory_iterator it(proc / "self" / "fd", ec), end; !ec && it != end; it.increment(ec)) ++usage.open_fds;
  if (usage.open_fds > 0) --usage.open_fds;  // the directory's own, read just now
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) usage.max_fds = limit.rlim_cur;
  return usage;
}

}  // namespace brenlo::server
