// The commands about tasks already submitted: `attach` (follow a task's
// output again from its first line, as `run` follows it), `cancel` and
// `status`. The last two use the endpoints of a task's life, which a server
// of the original protocol lacks: they then say so and fail. One thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>

#include "common/http_transport.h"
#include "common/json_file.h"

namespace brenlo::client {

// server + path + "/" + task_id
std::string task_url(const std::string& server, std::string_view path, const std::string& task_id);

// The shortest prefix of a task id that stands for the task.
inline constexpr size_t kMinTaskPrefix = 6;

// The whole id that `text` stands for: a whole id as it is; a prefix of at
// least kMinTaskPrefix characters (in any case) is looked up among the
// token's own tasks (POST /status, checked against the token: another
// token's task is never found). Throws UsageError for what is neither, and
// for a prefix that begins several of the tasks (listing them, exit 2);
// TaskNotFound when none; std::runtime_error when the server cannot be
// asked or lists no tasks.
std::string resolve_task_id(HttpTransport& http, const std::string& server, const std::string& token,
                            const std::string& text);

struct TaskNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `attach TASK_ID [--no-files]`: the output files go into the current
// directory. Returns the exit status, as `run` does. Throws UsageError for
// a malformed identifier or a missing configuration.
int attach_command(const std::string& task_id, bool no_files, const std::filesystem::path& config_file,
                   std::ostream& out);

// Asks the server to cancel the task and prints the outcome ("✅ …" or
// "❌ …"); returns 0 when the task is cancelled or being cancelled, else 1.
// Throws HttpError when the server cannot be reached.
int cancel_task(HttpTransport& http, const std::string& server, const std::string& token, const std::string& task_id,
                std::ostream& out);

// `cancel TASK_ID`.
int cancel_command(const std::string& task_id, const std::filesystem::path& config_file, std::ostream& out);

struct StatusOptions {
  std::optional<std::string> task_id;  // none: the token's tasks
  bool all = false;                    // every task, not only the newest kStatusLines
  bool json = false;                   // the server's JSON, for scripts
};
inline constexpr size_t kStatusLines = 20;

// `status [TASK_ID] [--all] [--json]`.
int status_command(const StatusOptions& options, const std::filesystem::path& config_file, std::ostream& out);

// `runners`: the runners the server saw in the last minute (POST /runners),
// one line each (name, busy or idle, labels, since when), or the server's
// JSON; 1 with a message when the server does not list them (404).
int runners_command(bool json, const std::filesystem::path& config_file, std::ostream& out);

// "for a runner with: gpu, a100" (a status's "waiting_for").
std::string waiting_text(const Json& labels);

// One task's line of the list: id, state, runner, submitted time, run
// time, the program's exit status; and the header row above them.
std::string status_line(const Json& summary);
std::string status_header();

// The program's exit status in a status reply ("exit_status"), when the
// server keeps it.
std::optional<long long> exit_status_of(const Json& status);

// After a failed run: asks the task's status and, when it holds the
// program's exit status, says "ℹ️ The program exited with status N" on
// `notices`. Says nothing when the server cannot tell (any failure).
void exit_status_notice(HttpTransport& http, const std::string& server, const std::string& token,
                        const std::string& task_id, std::ostream& notices);
// The run time of a summary's "seconds" ("-" when null).
std::string run_time_text(const Json& seconds);

}  // namespace brenlo::client
