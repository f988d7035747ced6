// A task's life as the server keeps it beside the task's record: when it was
// submitted, started and finished, its state, the runner that took it, the
// digest of the token that submitted it, whether a cancel was asked and
// whether its runner sends heartbeats. Stored as "<task_id>/state.json".
// Also the SHA-256 digest that stands for a token wherever one is kept, and
// the UTC time texts of the file. Plain data and pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_file.h"

namespace brenlo::server {

enum class TaskState { kQueued, kRunning, kDone, kFailed, kCancelled, kLost };

// "queued", "running", "done", "failed", "cancelled", "lost".
std::string_view state_name(TaskState state);
std::optional<TaskState> state_from_name(std::string_view name);
// Done, failed, cancelled or lost: nothing more happens to the task.
inline bool is_final(TaskState state) { return state != TaskState::kQueued && state != TaskState::kRunning; }

struct TaskLife {
  std::optional<std::string> submitted_at;  // UTC time texts (utc_time_text)
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  TaskState state = TaskState::kQueued;
  std::optional<std::string> runner;  // the name of the runner that took it (its --name, or the placeholder)
  std::string owner;                  // token_digest() of the submitting token
  bool cancel_requested = false;
  bool heartbeats = false;            // its runner has sent a heartbeat
  std::optional<int> exit_status;     // its program's, as its runner reported it
};

// The format of the state files this server writes (their key "format");
// a file without one is of the release before, read the same way.
inline constexpr int kStateFormat = 1;

// The exit statuses a runner may report (a process's, or a signal's
// negative number); others are not kept.
inline constexpr int kLowestExitStatus = -255;
inline constexpr int kHighestExitStatus = 255;

Json life_to_json(const TaskLife& life);
// The format a state file says it has: its "format" when that is a whole
// number, else 0 (the files of the release before have none).
int64_t state_format(const Json& value);
// std::nullopt when `value` is not an object or has no known state; other
// keys missing or of the wrong type are left unset.
std::optional<TaskLife> life_from_json(const Json& value);

// The lowercase hex SHA-256 digest of `token`.
std::string token_digest(std::string_view token);

// "2026-12-18T21:04:05.123Z"
std::string utc_time_text(std::chrono::system_clock::time_point when);
// Reads utc_time_text()'s form back (the fraction may be left out).
std::optional<std::chrono::system_clock::time_point> parse_utc_time(std::string_view text);

// The terminal marker among a posted text's lines that finishes a task, if any.
std::string_view first_terminal_marker(std::string_view text);

// The summary of a task that the status replies carry: "task_id", "state",
// "runner", "submitted_at", "started_at", "finished_at", "seconds" (the
// run time so far, or in all once finished; null before the start) and
// "exit_status" (the program's; null while unknown).
Json life_summary(const std::string& id, const TaskLife& life, std::chrono::system_clock::time_point now);

}  // namespace brenlo::server
