#include "server/http/request_log.h"

#include <cstdio>
#include <ctime>

namespace brenlo::server {

namespace {

std::string log_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d/%b/%Y %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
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
                             const std::string& version, int status) {
  return remote + " - - [" + log_time() + "] \"" + method + " " + printable(target) + " " + version + "\" " +
         std::to_string(status) + " -";
}

}  // namespace brenlo::server
