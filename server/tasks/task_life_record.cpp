/*
 * Turns a task's life into JSON and back, and makes the digests and time texts kept in it. Writing
 * puts down every key, with null for what is unset; reading is lenient except about the state,
 * without which there is no life. The summary for status replies is built from the same fields,
 * with the run time worked out from the time texts. Nothing here keeps state between calls.
 */
#include "server/tasks/task_life_record.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/json_member.h"
#include "common/protocol.h"

namespace brenlo::server {

namespace {

// In the order of TaskState: state_name() indexes by the enum's value and state_from_name() casts
// the index back, so a new state needs its name at the same position.
constexpr std::string_view kStateNames[] = {"queued", "running", "done", "failed", "cancelled", "lost"};

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json exit_json(const std::optional<int>& status) { return status ? Json(*status) : Json(nullptr); }

bool bool_member(const Json& value, const char* key) {
  // Missing or not a boolean reads as false; a text "true" does not count.
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string_view state_name(TaskState state) { return kStateNames[static_cast<int>(state)]; }

std::optional<TaskState> state_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kStateNames); ++i) {
    if (kStateNames[i] == name) return static_cast<TaskState>(i);
  }
  return std::nullopt;
}

Json life_to_json(const TaskLife& life) {
  Json out = Json::object();
  out["format"] = kStateFormat;
  out["submitted_at"] = optional_json(life.submitted_at);
  out["started_at"] = optional_json(life.started_at);
  out["finished_at"] = optional_json(life.finished_at);
  out["state"] = std::string(state_name(life.state));
  out["runner"] = optional_json(life.runner);
  out["owner"] = life.owner;
  out["cancel_requested"] = life.cancel_requested;
  out["heartbeats"] = life.heartbeats;
  out["exit_status"] = exit_json(life.exit_status);
  return out;
}

int64_t state_format(const Json& value) {
  if (!value.is_object()) return 0;
  auto it = value.find("format");
  // A number with a fraction part, such as 1.0, or a text "1" is no whole number here and gives 0.
  return it != value.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::optional<TaskLife> life_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> state_text = string_member(value, "state");
  std::optional<TaskState> state = state_text ? state_from_name(*state_text) : std::nullopt;
  // The state has no sensible default, so a value without a known one is refused as a whole.
  if (!state) return std::nullopt;
  TaskLife life;
  life.state = *state;
  life.submitted_at = string_member(value, "submitted_at");
  life.started_at = string_member(value, "started_at");
  life.finished_at = string_member(value, "finished_at");
  life.runner = string_member(value, "runner");
  life.owner = string_member(value, "owner").value_or(std::string());
  life.cancel_requested = bool_member(value, "cancel_requested");
  life.heartbeats = bool_member(value, "heartbeats");
  if (auto it = value.find("exit_status"); it != value.end() && it->is_number_integer()) {
    const int64_t status = it->get<int64_t>();
    // Compared while still 64 bits wide: 4294967296 cast to int first would become 0 and pass for
    // a success.
    if (status >= kLowestExitStatus && status <= kHighestExitStatus) life.exit_status = static_cast<int>(status);
  }
  return life;
}

std::string token_digest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute a SHA-256 digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // SHA-256 gives 32 bytes, so the text has 64 characters.
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

std::string utc_time_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Whole seconds go to the calendar fields and the remainder to the fraction: 1500 ms gives
  // second 1 and ".500".
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::optional<std::chrono::system_clock::time_point> parse_utc_time(std::string_view text) {
  const std::string copy(text);
  std::tm parts{};
  int ms = 0;
  char tail = 0;
  int used = 0;
  // %n stores how far the reading came and is not counted among the six fields. For
  // "2026-12-18T21:04:05.123Z" it is 19, which leaves ".123Z" to read.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &used) != 6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(copy).substr(static_cast<size_t>(used));
  if (rest.starts_with('.')) {
    // `rest` is the tail of `copy`, so its data ends in the terminator that sscanf needs. %c takes
    // the character after the digits, which must be the Z.
    if (std::sscanf(rest.data(), ".%3d%c", &ms, &tail) != 2 || tail != 'Z') return std::nullopt;
  } else if (rest != "Z") {
    return std::nullopt;
  }
  // Only the times a server may have written: a damaged or hand-made file's
  // fields out of range, or a year beyond what the clock can count (and
  // subtract) in nanoseconds, make no time.
  if (parts.tm_year < 1970 || parts.tm_year > 2200 || parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 ||
      parts.tm_mday > 31 || parts.tm_hour < 0 || parts.tm_hour > 23 || parts.tm_min < 0 || parts.tm_min > 59 ||
      parts.tm_sec < 0 || parts.tm_sec > 60 || ms < 0) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. This comes
  // after the range check, which works on the numbers as written.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // Reads the fields as UTC; mktime() would take them as local time.
  const std::time_t seconds = timegm(&parts);
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(ms);
}

std::string_view first_terminal_marker(std::string_view text) {
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The last line is checked even without a newline after it. The result is a view into `text`
    // and lasts no longer than it does.
    if (is_terminal_marker(line)) return line;
    if (end == std::string_view::npos) return {};
    at = end + 1;
  }
}

Json life_summary(const std::string& id, const TaskLife& life, std::chrono::system_clock::time_point now) {
  Json out = Json::object();
  out["task_id"] = id;
  out["state"] = std::string(state_name(life.state));
  out["runner"] = optional_json(life.runner);
  out["submitted_at"] = optional_json(life.submitted_at);
  out["started_at"] = optional_json(life.started_at);
  out["finished_at"] = optional_json(life.finished_at);
  Json seconds = nullptr;
  // Without a start time, or with one that cannot be read, the seconds stay null.
  if (auto start = life.started_at ? parse_utc_time(*life.started_at) : std::nullopt) {
    auto end = life.finished_at ? parse_utc_time(*life.finished_at) : std::nullopt;
    // A task without a readable finish time is measured up to `now`.
    const auto ran = std::chrono::duration<double>(end.value_or(now) - *start).count();
    // Cut, not rounded, to tenths: 12.37 s becomes 123 and then 12.3. A clock set back between the
    // two times would give a negative run time, which is shown as 0.
    seconds = std::max(0.0, static_cast<double>(static_cast<long long>(ran * 10)) / 10);
  }
  out["seconds"] = seconds;
  out["exit_status"] = exit_json(life.exit_status);
  return out;
}

}  // namespace brenlo::server
