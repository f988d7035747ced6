// The lines of the server's request log, one per answered request, in the
// common log form with the time taken added ("<address> - - [<time>]
// \"<method> <target> <version>\" <status> <bytes> <seconds>s": the bytes
// sent for the reply, its head included, and the time from the request's
// first byte to the reply's last), with control bytes of the target escaped
// and task identifiers in it cut to a prefix (server/tasks/task_id.h). Pure
// functions: any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brenlo::server {

// The text with control bytes and "\" escaped as "\xNN".
std::string printable(const std::string& text);

std::string request_log_line(const std::string& remote, const std::string& method, const std::string& target,
                             const std::string& version, int status, uint64_t bytes_sent,
                             std::chrono::steady_clock::duration took);

}  // namespace brenlo::server
