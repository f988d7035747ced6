// Telling systemd how a service started as Type=notify is doing
// (sd_notify(3), libsystemd): READY=1 once it really serves, WATCHDOG=1 now
// and then while it works, STOPPING=1 when it ends. systemd names its
// socket in NOTIFY_SOCKET and, with WatchdogSec= in the unit, the interval
// in WATCHDOG_USEC; without NOTIFY_SOCKET every call does nothing. Shared
// by the server and the runner; Linux-only. Any thread may call any
// function here.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace brenlo {

// Whether a service manager listens for this process's notices.
bool service_manager_listens();

// READY=1, with a STATUS= line when `status` is not empty.
void notify_ready(const std::string& status = "");

// STOPPING=1.
void notify_stopping();

// WATCHDOG=1.
void notify_watchdog();

// How often to send WATCHDOG=1: half the unit's WatchdogSec=; std::nullopt
// when no watchdog is asked for this process.
std::optional<std::chrono::milliseconds> watchdog_every();

}  // namespace brenlo
