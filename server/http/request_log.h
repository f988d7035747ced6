// The lines of the server's request log, one per answered request, in the
// common log form ("<address> - - [<time>] \"<method> <target> <version>\"
// <status> -") with control bytes of the target escaped. Pure functions: any
// thread may call them.
#pragma once

#include <string>

namespace brenlo::server {

// The text with control bytes and "\" escaped as "\xNN".
std::string printable(const std::string& text);

std::string request_log_line(const std::string& remote, const std::string& method, const std::string& target,
                             const std::string& version, int status);

}  // namespace brenlo::server
