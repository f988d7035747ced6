// What a run asks beyond the original settings: the program's arguments
// (after "--"), environment variables (-e, --env-file), runner labels (--on,
// or the configured default) and a time limit (--timeout, or the
// configured default); checked here, before anything is sent, and turned
// into the submission's extra form fields. Environment values are secrets:
// no message here ever holds one. Plain functions; one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/http_client.h"
#include "common/json_file.h"

namespace brenlo::client {

struct TaskNeeds {
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;  // names unique, in the order first given
  std::vector<std::string> labels;
  std::optional<uint64_t> time_limit;  // seconds

  bool empty() const { return arguments.empty() && environment.empty() && labels.empty() && !time_limit; }
};

// What `run` was given on its command line; unset optionals fall back to
// the configuration's "on" and "timeout".
struct NeedOptions {
  std::vector<std::string> arguments;
  std::vector<std::string> env;             // each "-e NAME=VALUE" or "-e NAME"
  std::vector<std::filesystem::path> env_files;
  std::optional<std::vector<std::string>> on;
  std::optional<std::string> timeout;
};

// Keys of the client's configuration.
inline constexpr char kConfigOnKey[] = "on";            // array of labels
inline constexpr char kConfigTimeoutKey[] = "timeout";  // text such as "2h"

// Checks and gathers the needs; `lookup` reads the client's own environment
// (for "-e NAME"). Throws UsageError, naming no value: a bad variable name,
// one the runner sets itself, a value with a line break, "-e NAME" for a
// variable that is not set, an env file that cannot be read or holds a line
// other than NAME=VALUE, a comment or a blank, a bad label or time limit.
TaskNeeds gather_needs(const NeedOptions& options, const Json& config,
                       const std::function<std::optional<std::string>(const std::string&)>& lookup);



// The form fields that carry the needs ("arguments", "environment" and
// "labels" as JSON, "time_limit" in seconds), each only when set.
std::vector<FormField> need_fields(const TaskNeeds& needs);

// The needs' names for a message: "labels, program arguments".
std::string needs_text(const TaskNeeds& needs);

}  // namespace brenlo::client
