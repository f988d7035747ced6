// Taking work from the server: one poll of /get_task with the fetch of the
// task's project archive, and the endless loop around it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "runner/task_record.h"

namespace brenlo {

inline constexpr std::chrono::milliseconds kIdlePause{2000};

// Where the project archive is: an `archive` that begins with "/" is
// appended to the server URL less its trailing "/" characters; any other
// is a complete URL.
std::string archive_url(const std::string& server, const std::string& archive);

// Asks for one task and downloads its project archive into a new temporary
// ".zip" file (`archive_file`, deleted by the caller). Nothing when the
// server has no task for this token or an error occurred; errors are shown
// on the console. A task taken from the queue whose archive cannot be had
// is ended on the server with "[RUNNER ERROR] ..." and "[TASK_FAILED]".
std::optional<TaskRecord> poll_task(HttpClient& http, const std::string& server, const std::string& token);

// What the polling loop is made of, so that a test can stand in for the
// network and the clock.
struct PollingLoop {
  std::function<std::optional<TaskRecord>()> poll;
  std::function<void(const TaskRecord&)> execute;
  // Waits between polls; returns false to leave the loop (an interrupt).
  std::function<bool(std::chrono::milliseconds)> pause;
};

// Polls; executes each task as it comes, polling again at once after it;
// pauses kIdlePause after every poll that brought no task.
void run_polling_loop(const PollingLoop& loop);

}  // namespace brenlo
