/*
 * Formats one request's log line, stamped with the local time at which the line is built; the
 * target is escaped first and its task identifiers are shortened afterwards.
 */
#include "server/http/request_log.h"

#include <cstdio>
#include <ctime>

#include "server/tasks/task_id.h"

namespace brenlo::server {

namespace {

std::string log_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills this call's own tm, where localtime would share one between threads.
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d/%b/%Y %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // The backslash is escaped as well, so that a literal "\x0a" in the target, shown as
    // "\x5cx0a", differs from an escaped line feed.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string request_log_line(const std::string& remote, const std::string& method, const std::string& target,
                             const std::string& version, int status, uint64_t bytes_sent,
                             std::chrono::steady_clock::duration took) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3fs", std::chrono::duration<double>(took).count());
  return remote + " - - [" + log_time() + "] \"" + method + " " + with_short_task_ids(printable(target)) + " " +
         version + "\" " + std::to_string(status) + " " + std::to_string(bytes_sent) + " " + seconds;
}

}  // namespace brenlo::server
