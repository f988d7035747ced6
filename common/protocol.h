// The wire vocabulary shared by server, runner and client: endpoint paths,
// the control markers of the output line protocol, the task record keys and
// the size of the longest output line.
#pragma once

#include <cstddef>
#include <string_view>

namespace brenlo {

// Endpoint paths. Those taking a task identifier are followed by "/<task_id>".
inline constexpr std::string_view kSubmitPath = "/submit";
inline constexpr std::string_view kGetTaskPath = "/get_task";
inline constexpr std::string_view kDownloadPath = "/download";
inline constexpr std::string_view kSubmitOutputPath = "/submit_output";
inline constexpr std::string_view kStreamPath = "/stream";
inline constexpr std::string_view kSubmitOutputZipPath = "/submit_output_zip";
inline constexpr std::string_view kDownloadOutputPath = "/download_output";
// A task's life: "/status" alone lists the token's tasks; "/cancel" and
// "/heartbeat" take a task identifier.
inline constexpr std::string_view kStatusPath = "/status";
inline constexpr std::string_view kCancelPath = "/cancel";
inline constexpr std::string_view kHeartbeatPath = "/heartbeat";
// A runner stopped before a task's program began gives the task back
// ({"token"}: 204, the task queued again; 409 when it has begun or ended).
// A server of the original protocol answers 404: the runner then ends the
// task with its closing lines instead.
inline constexpr std::string_view kGiveBackPath = "/give_back";
// The runners seen lately ({"token"} in, {"runners": [...], "queued": N} out).
// A server that answers it also keeps a task's labels, arguments,
// environment and time limit, and hands them only to runners that
// understand them.
inline constexpr std::string_view kRunnersPath = "/runners";

// Control markers: reserved output lines, whoever sends them.
inline constexpr std::string_view kOutputDone = "[OUTPUT_DONE]";
inline constexpr std::string_view kTaskDone = "[TASK_DONE]";
inline constexpr std::string_view kTaskFailed = "[TASK_FAILED]";
inline constexpr std::string_view kRunnerErrorPrefix = "[RUNNER ERROR] ";

inline bool is_terminal_marker(std::string_view line) {
  return line == kTaskDone || line == kTaskFailed;
}

// The longest output line, in bytes. The runner and the client cut a longer
// line into pieces of at most this size (at a character boundary where the
// text allows), so a line without a line end never grows a buffer further.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// The largest body the runner posts to /submit_output: one line of at most
// kMaxLineBytes, as JSON. A line whose JSON form is longer (escapes for
// control characters, replacement characters for invalid bytes) is posted
// in several parts.
inline constexpr size_t kMaxLinePostBytes = size_t{4} << 20;

// Task record keys, as they appear in JSON and in the submission form.
inline constexpr std::string_view kKeyId = "id";
inline constexpr std::string_view kKeyEntry = "entry";
inline constexpr std::string_view kKeyDockerImage = "docker_image";
inline constexpr std::string_view kKeyAutoInstall = "auto_install";
inline constexpr std::string_view kKeyGpu = "gpu";
inline constexpr std::string_view kKeyRam = "ram";
inline constexpr std::string_view kKeyCpu = "cpu";
inline constexpr std::string_view kKeyShmSize = "shm_size";
inline constexpr std::string_view kKeyArchive = "archive";
inline constexpr std::string_view kKeyToken = "token";
inline constexpr std::string_view kKeyTaskId = "task_id";
inline constexpr std::string_view kKeyTask = "task";
inline constexpr std::string_view kKeyLine = "line";
inline constexpr std::string_view kKeyError = "error";
// A heartbeat's report of the program's exit status (an integer), and the
// status replies' key of it.
inline constexpr std::string_view kKeyExitStatus = "exit_status";
// The status reply's count of runners that asked for work in the last minute (while queued).
inline constexpr std::string_view kKeyRunnersSeen = "runners_seen";
// On the replies of /runners and /submit_manifest, and on a 413 refusal of
// an upload: the largest upload body the server takes, in bytes.
inline constexpr std::string_view kMaxUploadHeader = "Brenlo-Max-Upload";
inline constexpr std::string_view kKeyServer = "server";
inline constexpr std::string_view kKeyValidTokens = "valid_tokens";

// What a task may need beyond the original record (new keys of the record,
// of the submission form and of a runner's /get_task body). A runner that
// lists a need under `understands` is handed tasks with it; one that lists
// none is of the original protocol and gets only tasks without needs.
inline constexpr std::string_view kKeyArguments = "arguments";      // array of text
inline constexpr std::string_view kKeyEnvironment = "environment";  // object: name -> value
inline constexpr std::string_view kKeyLabels = "labels";            // array of text
inline constexpr std::string_view kKeyTimeLimit = "time_limit";     // whole seconds
inline constexpr std::string_view kKeyUnderstands = "understands";  // a runner's /get_task body
inline constexpr std::string_view kKeyRunnerName = "name";          // a runner's /get_task body
// The token of one hand-out of a task (the `task` of a /get_task reply),
// which the runner sends back with its requests for the task in the header
// Brenlo-Handout: a server refuses those of a hand-out no longer current.
inline constexpr std::string_view kKeyHandout = "handout";
inline constexpr std::string_view kHandoutHeader = "Brenlo-Handout";
inline constexpr std::string_view kNeedKeys[] = {kKeyLabels, kKeyArguments, kKeyEnvironment, kKeyTimeLimit};

// The four resource values, in the order the runner hands them to docker.
inline constexpr std::string_view kResourceKeys[] = {kKeyGpu, kKeyRam, kKeyCpu, kKeyShmSize};

// Configuration directory name inside the user's home directory.
inline constexpr std::string_view kConfigDirName = ".tarnwick";

}  // namespace brenlo
