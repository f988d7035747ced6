/*
 * Implements the client commands that ask the server about existing tasks and its runners: attach,
 * cancel, status and the runner list. A given task id is first checked for its form, then the
 * configuration is loaded, and a prefix is turned into a whole id through the server's task list
 * before the actual request goes out. The requests made here are POSTs with the token as a JSON
 * body, and replies are parsed without exceptions and checked for status and shape before use.
 * Refusals and unknown tasks are printed on the output stream with exit status 1, while usage,
 * configuration and connection errors leave the commands as exceptions.
 */
#include "client/task_commands.h"

#include <cmath>
#include <cstdio>

#include "client/config.h"
#include "client/run_command.h"
#include "client/usage_error.h"
#include "common/duration.h"
#include "common/http_client.h"
#include "common/json_member.h"
#include "common/protocol.h"
#include "common/text.h"

namespace brenlo::client {

namespace fs = std::filesystem;

namespace {

// A text that could begin a task id: its characters in the id's form.
bool is_task_prefix(std::string_view text) {
  // Each character is checked against the same position of the form, so a dash is required at
  // position 8 and refused at position 7: "1a2b3c4d5" fails on its last character. Uppercase
  // digits fail too, so callers lower the text first.
  static constexpr std::string_view kForm = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (text.size() < kMinTaskPrefix || text.size() > kForm.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (kForm[i] == '-' ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A whole task id or a prefix of one, in any case; a UsageError otherwise.
void check_task_text(const std::string& text) {
  const std::string lowered = ascii_lower(text);
  if (is_task_id(lowered) || is_task_prefix(lowered)) return;
  // A short text of hex digits alone gets its own message, because more characters would make it
  // valid. Empty text, or a short one containing a dash, falls through to the general message.
  if (!lowered.empty() && lowered.size() < kMinTaskPrefix &&
      lowered.find_first_not_of("0123456789abcdef") == std::string::npos)
    throw UsageError("task id prefix too short: " + sanitize_utf8(text) + " (give at least " +
                     std::to_string(kMinTaskPrefix) + " characters)");
  throw UsageError("not a task identifier: " + sanitize_utf8(text));
}

// Throws instead of returning an empty token, so a command without one stops before it sends the
// request that needs it.
std::string token_of(const Json& config) {
  std::optional<std::string> token = string_member(config, kKeyToken);
  if (!token) throw std::runtime_error("no token in the configuration; please use `brenlo login`");
  return *token;
}

std::string token_body(const std::string& token) {
  Json body = Json::object();
  body[std::string(kKeyToken)] = token;
  return body.dump();
}

// A short request of the client: the token as the body. A transport failure becomes "cannot reach the server".
HttpReply post_token(HttpTransport& http, const std::string& url, const std::string& token) {
  // Callers of post_token see std::runtime_error for a failed connection; cancel_task and
  // exit_status_notice post directly and so deal in HttpError.
  try {
    return http.post_json(url, token_body(token));
  } catch (const HttpError& e) {
    throw std::runtime_error(std::string("cannot reach the server: ") + e.what());
  }
}

// The "error" of a JSON error reply; empty when the body is not one.
std::string error_of(const HttpReply& reply) {
  // With exceptions off, a body that is not JSON parses to a discarded value instead of throwing,
  // so an HTML error page can be passed in here.
  return string_member(Json::parse(reply.body, nullptr, /*allow_exceptions=*/false), kKeyError)
      .value_or(std::string());
}

// The message of a refused request about a task; `what` names the request.
std::string refusal(const HttpReply& reply, const std::string& what, const std::optional<std::string>& task_id) {
  // The order of the cases matters. A 404 whose error is "Unknown task" is about the task and must
  // be tested before the plain 404, which is taken to mean that the server lacks the request
  // altogether. Without a task_id both kinds of 404 read as unsupported. The server's own error
  // text appears only for statuses other than 403 and 404.
  const std::string error = error_of(reply);
  if (reply.status == 403) return "❌ Unauthorized: the server does not accept your token";
  if (reply.status == 404 && error == "Unknown task" && task_id) return "❌ Unknown task: " + *task_id;
  if (reply.status == 404) return "❌ The server does not support " + what + " (it answers 404)";
  if (!error.empty()) return "❌ Error while asking for " + what + ": " + sanitize_utf8(error);
  return "❌ Error while asking for " + what + ": HTTP status " + std::to_string(reply.status);
}

std::string text_or_dash(const Json& object, std::string_view key) {
  return string_member(object, key).value_or("-");
}

std::string padded(std::string text, size_t width) {
  // The width counts bytes, and longer text is kept whole: a 36-character id in a 38-wide column
  // gets two spaces, while a 40-byte text gets none and shifts what follows it on the line.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The configured server and token, and the whole id `text` stands for.
struct TaskTarget {
  // Kept along with the id so that callers can read the token from it without loading the file
  // again.
  Json config;
  std::string server;
  std::string task_id;
};
TaskTarget task_target(const std::string& text, const fs::path& config_file) {
  // The form is checked before the configuration is read, so a mistyped id is reported as such
  // even where no configuration exists.
  check_task_text(text);
  const std::string lowered = ascii_lower(text);
  TaskTarget target;
  target.config = load_config(config_file);
  target.server = server_url(target.config);
  // A whole id needs neither a request nor a token here, and whether the server knows it stays
  // open until the command's own request. A prefix needs both, so token_of may throw below.
  if (is_task_id(lowered)) {
    target.task_id = lowered;
    return target;
  }
  HttpClient http;
  http.set_timeouts(30, 60);
  target.task_id = resolve_task_id(http, target.server, token_of(target.config), lowered);
  return target;
}

}  // namespace

// Asks the server for the token's tasks and looks for the one whose id begins with the prefix. No
// match throws TaskNotFound, which the commands print before returning 1; several matches throw
// UsageError with a list of the candidates.
std::string resolve_task_id(HttpTransport& http, const std::string& server, const std::string& token,
                            const std::string& text) {
  const std::string prefix = ascii_lower(text);
  check_task_text(text);
  if (is_task_id(prefix)) return prefix;
  const HttpReply reply = post_token(http, server + std::string(kStatusPath), token);
  const Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (reply.status == 404)
    throw std::runtime_error("the server does not list tasks (it is of an earlier version): give the whole task id");
  // is_object() has to come before value(), which throws on other JSON types; a missing "tasks"
  // becomes null and fails is_array(). The refusal's leading mark is cut off because this text
  // travels in an exception; the cut is by bytes and relies on each message of refusal() starting
  // with that same mark and space.
  if (reply.status != 200 || !body.is_object() || !body.value("tasks", Json()).is_array())
    throw std::runtime_error(refusal(reply, "your tasks", std::nullopt).substr(std::string_view("❌ ").size()));
  // These point into body, which must stay alive and unchanged until the list below is built.
  std::vector<const Json*> matches;
  for (const Json& summary : body["tasks"]) {
    const std::optional<std::string> id = string_member(summary, kKeyTaskId);
    // Entries without a well-formed id are passed over, which is also why the id can be
    // dereferenced unchecked once a single match is left.
    if (id && is_task_id(*id) && id->starts_with(prefix)) matches.push_back(&summary);
  }
  if (matches.empty()) throw TaskNotFound("❌ Unknown task: " + prefix);
  if (matches.size() == 1) return *string_member(*matches.front(), kKeyTaskId);
  std::string list;
  for (const Json* summary : matches) list += "\n  " + sanitize_utf8(status_line(*summary));
  throw UsageError("task id prefix " + prefix + " begins " + std::to_string(matches.size()) +
                   " of your tasks; give more of it:" + list);
}

std::string task_url(const std::string& server, std::string_view path, const std::string& task_id) {
  // The id goes into the path unescaped; a whole id of hex digits and dashes needs no escaping.
  return server + std::string(path) + "/" + task_id;
}

int attach_command(const std::string& given_id, bool no_files, const fs::path& config_file, std::ostream& out) {
  TaskTarget target;
  try {
    target = task_target(given_id, config_file);
  } catch (const TaskNotFound& e) {
    out << e.what() << "\n" << std::flush;
    return 1;
  }
  const Json& config = target.config;
  const std::string& task_id = target.task_id;
  FollowOptions follow;
  follow.server = target.server;
  follow.task_id = task_id;
  // Output files land in the directory the command is started from, since attach is given no start
  // file to derive a project from.
  follow.project_dir = fs::current_path();
  follow.fetch_files = !no_files;
  // The token may be absent: a whole id can still be followed without it, and just the queue
  // notice is lost.
  follow.token = string_member(config, kKeyToken);
  // A whole id was not looked up beforehand, so a stream with nothing in it is the sign that the
  // task does not exist. cancel_on_interrupt keeps its default of false, so interrupting attach
  // does not ask the server to cancel the task.
  follow.unknown_if_empty = true;
  out << "🔗 Attached to task: " << task_id << "\n"
      << "📡 Waiting for Live-Output...\n\n"
      << std::flush;
  return follow_task(follow, out);
}

int cancel_task(HttpTransport& http, const std::string& server, const std::string& token, const std::string& task_id,
                std::ostream& out) {
  // An HttpError passes through to the caller unchanged; cancel_command turns it into its "cannot
  // reach the server" error.
  const HttpReply reply = http.post_json(task_url(server, kCancelPath, task_id), token_body(token));
  const Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  const std::optional<std::string> state = string_member(body, "state");
  // The state is compared as an optional, so a reply without one matches neither case. "cancelled"
  // means the task is already over and "cancelling" that its runner still has to stop it; both
  // count as success.
  if (reply.status == 200 && state == std::optional<std::string>("cancelled")) {
    out << "✅ Task cancelled: " << task_id << "\n" << std::flush;
    return 0;
  }
  if (reply.status == 200 && state == std::optional<std::string>("cancelling")) {
    out << "✅ Cancel requested: " << task_id << " (its runner is stopping it)\n" << std::flush;
    return 0;
  }
  if (reply.status == 409) {
    out << "❌ Task already finished: " << task_id << "\n" << std::flush;
    return 1;
  }
  // This also takes a 200 with any other state: with no error text in the body, the message ends
  // in "HTTP status 200" and the exit status is 1.
  out << refusal(reply, "cancelling tasks", task_id) << "\n" << std::flush;
  return 1;
}

int cancel_command(const std::string& given_id, const fs::path& config_file, std::ostream& out) {
  TaskTarget target;
  try {
    target = task_target(given_id, config_file);
  } catch (const TaskNotFound& e) {
    out << e.what() << "\n" << std::flush;
    return 1;
  }
  HttpClient http;
  http.set_timeouts(30, 60);
  try {
    return cancel_task(http, target.server, token_of(target.config), target.task_id, out);
  } catch (const HttpError& e) {
    throw std::runtime_error(std::string("cannot reach the server: ") + e.what());
  }
}

std::string run_time_text(const Json& seconds) {
  // A null or missing time, as callers pass it for a task without one, shows as a dash.
  if (!seconds.is_number()) return "-";
  // Negative times are raised to zero and print as "0.0s".
  const double value = std::max(0.0, seconds.get<double>());
  char text[48];
  if (value < 60) {
    std::snprintf(text, sizeof text, "%.1fs", value);
  } else {
    // The fraction is cut, not rounded, and from one hour on the seconds are left out: 75.9 gives
    // "1m 15s", and 3725 gives "1h 02m" (3725 / 60 = 62, 62 % 60 = 2).
    const auto whole = static_cast<long long>(value);
    if (whole < 3600) {
      std::snprintf(text, sizeof text, "%lldm %02llds", whole / 60, whole % 60);
    } else {
      std::snprintf(text, sizeof text, "%lldh %02lldm", whole / 3600, whole / 60 % 60);
    }
  }
  return text;
}

std::optional<long long> exit_status_of(const Json& status) {
  // A failed parse is not an object either, so callers may pass a reply's body without checking it
  // first.
  if (!status.is_object()) return std::nullopt;
  auto it = status.find(std::string(kKeyExitStatus));
  // A status given as a string or a fraction counts as absent.
  if (it == status.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

std::string status_line(const Json& summary) {
  const std::optional<long long> exit = exit_status_of(summary);
  // The widths 38, 11, 17, 26 and 10 must agree with status_header(), or the columns no longer
  // line up under their titles. Missing members show as "-", and the exit status comes last and
  // unpadded.
  return padded(text_or_dash(summary, "task_id"), 38) + padded(text_or_dash(summary, "state"), 11) +
         padded(text_or_dash(summary, "runner"), 17) + padded(text_or_dash(summary, "submitted_at"), 26) +
         padded(run_time_text(summary.value("seconds", Json(nullptr))), 10) + (exit ? std::to_string(*exit) : "-");
}

std::string status_header() {
  return padded("TASK", 38) + padded("STATE", 11) + padded("RUNNER", 17) + padded("SUBMITTED", 26) +
         padded("RUN TIME", 10) + "EXIT";
}

void exit_status_notice(HttpTransport& http, const std::string& server, const std::string& token,
                        const std::string& task_id, std::ostream& notices) {
  // Purely additional information: a connection failure, a status other than 200 or a reply
  // without an integer exit status leaves notices untouched, and the function returns normally in
  // each of these cases.
  try {
    const HttpReply reply = http.post_json(task_url(server, kStatusPath, task_id), token_body(token));
    if (reply.status != 200) return;
    if (const auto status = exit_status_of(Json::parse(reply.body, nullptr, /*allow_exceptions=*/false)))
      notices << "ℹ️ The program exited with status " << *status << "\n" << std::flush;
  } catch (const HttpError&) {
    // No answer: nothing to add.
  }
}

std::string waiting_text(const Json& labels) {
  std::string list;
  if (labels.is_array())
    for (const Json& label : labels)
      if (label.is_string()) list += (list.empty() ? "" : ", ") + sanitize_utf8(label.get<std::string>());
  // Reached for an empty array, for a value that is not an array and for one without strings, so
  // the text still says what the task waits for. With ["a", "b"] the result is "for a runner with:
  // a, b".
  if (list.empty()) return "for a runner that can run it (one of this version)";
  return "for a runner with: " + list;
}

int runners_command(bool json, const fs::path& config_file, std::ostream& out) {
  const Json config = load_config(config_file);
  const std::string server = server_url(config);
  // Read before the request so that a missing token is reported without contacting the server.
  const std::string token = token_of(config);
  HttpClient http;
  http.set_timeouts(30, 60);
  const HttpReply reply = post_token(http, server + std::string(kRunnersPath), token);
  const Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  // Handled ahead of refusal() to give this request its own wording for a server without a runner
  // list.
  if (reply.status == 404) {
    out << "❌ The server does not list runners (it is of an earlier version)\n" << std::flush;
    return 1;
  }
  if (reply.status != 200 || !body.is_object() || !body.value("runners", Json()).is_array()) {
    out << refusal(reply, "the runners", std::nullopt) << "\n" << std::flush;
    return 1;
  }
  // Prints the whole reply, including members that the table below does not show.
  if (json) {
    out << body.dump(2) << "\n" << std::flush;
    return 0;
  }
  const Json& list = body["runners"];
  if (list.empty()) out << "ℹ️ No runner seen in the last minute.\n";
  for (const Json& runner : list) {
    std::string labels;
    if (auto it = runner.find("labels"); it != runner.end() && it->is_array())
      for (const Json& label : *it)
        if (label.is_string()) labels += (labels.empty() ? "" : ",") + label.get<std::string>();
    // A runner that does not say whether it is busy is listed as idle.
    const bool busy = runner.value("busy", false);
    out << sanitize_utf8(padded(text_or_dash(runner, "name"), 20)) << " " << padded(busy ? "busy" : "idle", 5) << " "
        << padded(labels.empty() ? "-" : sanitize_utf8(labels), 20) << " since " << text_or_dash(runner, "since")
        << "\n";
  }
  // The queue length is optional in the reply, and its line is left out when it is absent or not
  // an integer.
  if (auto queued = body.find("queued"); queued != body.end() && queued->is_number_integer())
    out << "ℹ️ " << queued->get<long long>() << " tasks queued\n";
  out << std::flush;
  return 0;
}

int status_command(const StatusOptions& given, const fs::path& config_file, std::ostream& out) {
  // Copied because a prefix in task_id is replaced by the whole id below, and the request and the
  // messages use that.
  StatusOptions options = given;
  Json config;
  std::string server;
  if (options.task_id) {
    TaskTarget target;
    try {
      target = task_target(*options.task_id, config_file);
    } catch (const TaskNotFound& e) {
      out << e.what() << "\n" << std::flush;
      return 1;
    }
    // Both branches leave config and server filled, so the token and the URL are derived in the
    // same way afterwards.
    config = std::move(target.config);
    server = std::move(target.server);
    options.task_id = std::move(target.task_id);
  } else {
    config = load_config(config_file);
    server = server_url(config);
  }
  const std::string token = token_of(config);
  HttpClient http;
  http.set_timeouts(30, 60);
  const std::string url =
      options.task_id ? task_url(server, kStatusPath, *options.task_id) : server + std::string(kStatusPath);
  const HttpReply reply = post_token(http, url, token);
  Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  // The reply for one task is an object by itself, whereas the list needs a "tasks" array; the
  // checks here are what allow body["tasks"] to be used as an array further down.
  if (reply.status != 200 || !body.is_object() || (!options.task_id && !body.value("tasks", Json()).is_array())) {
    out << refusal(reply, "task status", options.task_id) << "\n" << std::flush;
    return 1;
  }
  if (options.task_id) {
    if (options.json) {
      out << body.dump(2) << "\n" << std::flush;
      return 0;
    }
    // The rows print in this order, whatever the order in the reply.
    const struct {
      const char* label;
      const char* key;
    } rows[] = {{"Task", "task_id"},         {"State", "state"},         {"Runner", "runner"},
                {"Submitted", "submitted_at"}, {"Started", "started_at"}, {"Finished", "finished_at"},
                {"File", "file"},             {"Image", "image"},         {"GPU", "gpu"},
                {"RAM", "ram"},               {"CPU", "cpu"},             {"Shared memory", "shm_size"}};
    for (const auto& row : rows) {
      // An absent member drops its row, while one that is present but not a string shows "-". The
      // width 15 fits the longest label, "Shared memory:", with 14 characters and one space.
      if (body.contains(row.key)) out << padded(std::string(row.label) + ":", 15) << text_or_dash(body, row.key) << "\n";
    }
    out << padded("Run time:", 15) << run_time_text(body.value("seconds", Json(nullptr))) << "\n";
    if (const auto exit = exit_status_of(body)) out << padded("Exit status:", 15) << *exit << "\n";
    if (auto ahead = body.find("ahead"); ahead != body.end() && ahead->is_number_integer()) {
      out << padded("Queue:", 15) << ahead->get<long long>() << " tasks ahead\n";
    }
    // Skips items that are not strings and gives an empty text for anything but an array, so a
    // task with an empty label list still gets its "Runs on:" row.
    auto joined = [&](const char* key) {
      std::string text;
      if (auto list = body.find(key); list != body.end() && list->is_array())
        for (const Json& item : *list)
          if (item.is_string()) text += (text.empty() ? "" : ", ") + sanitize_utf8(item.get<std::string>());
      return text;
    };
    if (body.contains(std::string(kKeyLabels))) out << padded("Runs on:", 15) << joined("labels") << "\n";
    // Non-negative integers parse as unsigned, so a negative or fractional limit prints no row.
    if (auto limit = body.find(std::string(kKeyTimeLimit)); limit != body.end() && limit->is_number_unsigned())
      out << padded("Time limit:", 15) << duration_text(limit->get<uint64_t>()) << "\n";
    // Printed as a JSON array so that the borders between arguments stay visible: ["a b","c"] is
    // two arguments, not three.
    if (auto args = body.find(std::string(kKeyArguments)); args != body.end() && args->is_array())
      out << padded("Arguments:", 15) << sanitize_utf8(args->dump()) << "\n";
    if (body.contains("environment_names")) out << padded("Environment:", 15) << joined("environment_names") << "\n";
    // Shown whenever the member is present, even if empty, because waiting_text() has a wording
    // for that.
    if (body.contains("waiting_for")) out << padded("Waiting:", 15) << waiting_text(body["waiting_for"]) << "\n";
    out << std::flush;
    return 0;
  }
  // A reference into body, so the cut below also shortens what --json prints.
  Json& tasks = body["tasks"];
  // Taken before the cut, because the closing note needs the difference: with 50 tasks of which 20
  // are kept, it reports 30.
  const size_t total = tasks.size();
  // Keeps the front of the list in the server's order; the closing note calls the tasks cut off
  // here older, which holds as long as the server lists the newest first.
  if (!options.all && total > kStatusLines) tasks.erase(tasks.begin() + kStatusLines, tasks.end());
  if (options.json) {
    out << body.dump(2) << "\n" << std::flush;
    return 0;
  }
  if (tasks.empty()) out << "ℹ️ No tasks found.\n";
  if (!tasks.empty()) out << status_header() << "\n";
  for (const Json& summary : tasks) out << sanitize_utf8(status_line(summary)) << "\n";
  // Appears in the text form alone; the JSON branch has returned by now without telling that tasks
  // were cut.
  if (tasks.size() < total) {
    out << "ℹ️ " << (total - tasks.size()) << " older tasks not shown (brenlo status --all)\n";
  }
  out << std::flush;
  return 0;
}

}  // namespace brenlo::client
