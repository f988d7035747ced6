#include "systemd/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace brenlo {

namespace {

void notify(const std::string& state) {
  if (!service_manager_listens()) return;
  // A failure to tell is no reason to fail: systemd then acts on its own
  // time-outs.
  (void)sd_notify(0, state.c_str());
}

}  // namespace

bool service_manager_listens() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

void notify_ready(const std::string& status) {
  notify(status.empty() ? std::string("READY=1") : "READY=1\nSTATUS=" + status);
}

void notify_stopping() { notify("STOPPING=1"); }

void notify_watchdog() { notify("WATCHDOG=1"); }

std::optional<std::chrono::milliseconds> watchdog_every() {
  if (!service_manager_listens()) return std::nullopt;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::milliseconds(std::max<uint64_t>(usec / 2000, 1));
}

}  // namespace brenlo
