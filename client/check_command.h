// `brenlo check`: asks the configured server whether it answers, whether
// it accepts the token and how many runners asked for work in the last
// minute, and looks whether a default image is set; one line per finding
// ("✅ …" or "❌ …"), each failure followed by what to do about it. A server
// of the original protocol lists no runners: its token is checked with a
// submission that carries nothing but the token, which it refuses before
// storing anything. One thread.
#pragma once

#include <filesystem>
#include <ostream>

#include "common/http_transport.h"
#include "common/json_file.h"

namespace brenlo::client {

// The findings about `config` (the configuration file's object), asked of
// the server through `http`; returns 0 when every check passed, else 1.
int check_config(const Json& config, HttpTransport& http, std::ostream& out);

// `check`: reads the configuration file (a missing one is a failure too).
int check_command(const std::filesystem::path& config_file, std::ostream& out);

}  // namespace brenlo::client
