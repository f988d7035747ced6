// Taking work from the server: one poll of /get_task with the fetch of the
// task's project archive, and the endless loop around it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/http_transport.h"
#include "common/task_record.h"
#include "runner/content/cache_filler.h"
#include "runner/content/content_cache.h"
#include "runner/workspace/kept_work_dir.h"

namespace brenlo::runner {

inline constexpr std::chrono::milliseconds kIdlePause{2000};
// How long a poll asks the server to hold it while no task is queued
// ("Prefer: wait=25"); a server that honours it says so in its reply.
inline constexpr long kPollWaitSeconds = 25;

// Where the project archive is: an `archive` that begins with "/" is
// appended to the server URL less its trailing "/" characters; any other
// is a complete URL.
std::string archive_url(const std::string& server, const std::string& archive);

// Downloads the project archive `archive` (as archive_url resolves it) to
// `target`; the reply's status. Throws std::runtime_error "cannot fetch the
// project archive: ..." when the transfer fails.
long download_archive(HttpTransport& http, const std::string& server, const std::string& archive,
                      const std::filesystem::path& target);

// What one poll brought.
struct PollResult {
  std::optional<TaskRecord> task;
  // The server held the poll while it had no task ("Preference-Applied:
  // wait=N", N > 0): the next poll may follow at once.
  bool held = false;
  // The status of the poll's reply; 0 when none came.
  long status = 0;
  // What is to be done once the task has run (the cache filled from its
  // archive); may be empty.
  std::function<void()> after_task;
};

// Who the runner says it is in each /get_task body: its name, its labels,
// and (always) the needs it understands, so that the server hands it tasks
// with labels, arguments, environment or a time limit. A server of the
// original protocol ignores the keys.
struct RunnerIdentity {
  std::string name;
  std::vector<std::string> labels;
};

// The /get_task body: `token`, then `name` (when set), `labels` and `understands`.
std::string poll_body(const std::string& token, const RunnerIdentity& who);

// Asks for one task, asking the server to hold the request up to
// kPollWaitSeconds while it has none, and downloads the task's project
// archive into a new temporary ".zip" file whose name begins with
// `file_prefix` (`archive_file`, deleted by the caller). With a `cache`, a
// task whose record names a member list is fetched by content
// (runner/content/content_fetch.h) into `member_sources` instead, and downloaded
// whole when that fails; with a
// `filler` too, a project the cache lacks most of is downloaded whole and
// the filler adds its members to the cache after the task (`after_task`)
// and the record keeps the member list (`member_list`). With `kept`, the
// last task's work directory, a fetch by content does not fetch what the
// cache lacks but lies unchanged there (members_in_place), once the
// digests still being made for it are (settle_digests). No task when the server has none for this token or an error
// occurred; errors are shown on the console. A task taken from the queue
// whose archive cannot be had is ended on the server with
// "[RUNNER ERROR] ..." and "[TASK_FAILED]". The client must allow a reply
// to take longer than kPollWaitSeconds. A runner stopped while it fetches
// a task it has taken gives the task back over `stop_http`
// (runner/stop_notice.h) before Cancelled leaves.
PollResult poll_task(HttpTransport& http, const std::string& server, const std::string& token,
                     const std::string& file_prefix = "brenlo-", const ContentCache* cache = nullptr,
                     CacheFiller* filler = nullptr, const RunnerIdentity& who = {},
                     KeptWorkDir* kept = nullptr, HttpTransport* stop_http = nullptr);

// What the polling loop is made of, so that a test can stand in for the
// network and the clock.
struct PollingLoop {
  std::function<PollResult()> poll;
  std::function<void(const TaskRecord&)> execute;
  // Waits between polls (0 after a held poll); returns false to leave the
  // loop (an interrupt).
  std::function<bool(std::chrono::milliseconds)> pause;
};

// Polls; executes each task as it comes, then its `after_task`, polling
// again at once after it;
// pauses kIdlePause after every poll that brought no task, unless the
// server held that poll (then it only looks for an interrupt).
void run_polling_loop(const PollingLoop& loop);

}  // namespace brenlo::runner
