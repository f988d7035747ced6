/*
 * Submits a project and follows the task's output until its end, turning marker lines into
 * messages and the outcome into an exit status. run_command judges the directory, submits, takes
 * the task identifier from the reply and hands over to follow_task. There each chunk of the stream
 * goes through StreamFollower to handle_stream_line, which calls fetch_output in the middle of the
 * stream when the output archive is ready. Reading stops at a failure, or once the task has
 * finished and its output is dealt with, in either order. Exceptions from that callback are kept
 * and rethrown after the stream has returned.
 */
#include "client/run_command.h"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "client/config.h"
#include "client/content_submit.h"
#include "client/output_files.h"
#include "client/progress.h"
#include "client/project_archive.h"
#include "client/queue_notice.h"
#include "client/stream_resume.h"
#include "client/task_commands.h"
#include "client/upload_index.h"
#include "common/backoff.h"
#include "common/json_member.h"
#include "common/protocol.h"
#include "common/task_record.h"
#include "common/temp_file.h"
#include "common/text.h"

namespace brenlo::client {

namespace fs = std::filesystem;

namespace {

// A configured value as form text; std::nullopt for an absent or null key.
std::optional<std::string> field_text(const Json& config, std::string_view key) {
  // A string is taken as it is, because dump() would put quotes around it; other values go as
  // their JSON text, so 2 becomes "2" and true becomes "true".
  auto it = config.find(std::string(key));
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// At most this many names in the notice of files not written.
constexpr size_t kNamesShown = 10;

// With 12 names the first ten are listed, followed by "and 2 more".
std::string not_written_notice(const std::vector<std::string>& names) {
  std::string text = "⚠️ Output files not written into the project:";
  for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) text += (i ? ", " : " ") + sanitize_utf8(names[i]);
  if (names.size() > kNamesShown) text += " and " + grouped_number(names.size() - kNamesShown) + " more";
  return text;
}

// Downloads the task's output archive and writes its files into the
// project; every failure is reported here and the stream goes on. Files
// that could not be written on this side are named on `notices` and set
// `files_lost`.
bool fetch_output(const std::string& server, const std::string& task_id, const fs::path& project_dir,
                  std::ostream& out, std::ostream& notices, bool& files_lost) {
  try {
    // Holds both the archive and the members too large for memory, and is removed on every way out
    // of the block.
    TempPath scratch(make_temp_dir());
    const fs::path archive = scratch.path() / "output.zip";
    HttpClient http;
    ProgressBar bar(std::cerr, "Downloading", stderr_is_terminal());
    http.set_progress([&](uint64_t done, uint64_t total) { bar.update(done, total); });
    long status = http.get_to_file(task_url(server, kDownloadOutputPath, task_id), archive);
    // Ends the bar's line before anything is printed, whatever the status; when the download
    // throws instead, the bar's destructor wipes it.
    bar.finish();
    // No archive is not counted as lost files: false only leaves output_received unset, so the
    // stream is read on.
    if (status != 200) {
      out << "ℹ️ No output ZIP found from Runner.\n";
      return false;
    }
    write_output_files(archive, project_dir, scratch.path(), out, worker_count(), notices);
    out << "✅ New/changed files downloaded from Runner.\n";
    return true;
  } catch (const OutputFilesNotWritten& e) {
    // This handler must stand before the one for std::exception, a base of OutputFilesNotWritten
    // that would otherwise catch it and leave files_lost unset.
    out << "❌ Error downloading output ZIP: " << e.what() << "\n" << std::flush;
    notices << not_written_notice(e.names()) << "\n" << std::flush;
    // Makes follow_task return 1 even when the task itself succeeded.
    files_lost = true;
    return false;
  } catch (const std::exception& e) {
    out << "❌ Error downloading output ZIP: " << e.what() << "\n";
    return false;
  }
}

// The program was cancelled while it followed the task: asks the server
// to cancel the task too when so configured, then ends the command.
[[noreturn]] void interrupted(const FollowOptions& options, const Cancelled& cancellation) {
  std::cout.flush();
  // SIGPIPE means that the reader of the output went away, as with `| head`, not that the user
  // wants the task ended, so the task is left running.
  if (options.cancel_on_interrupt && options.token && cancellation.signal_number != SIGPIPE) {
    // The interrupt ends the program all the same; the cancel is its last request.
    reset_cancel();
    try {
      HttpClient http;
      // Short limits, since the user is waiting for the program to end.
      http.set_timeouts(5, 10);
      cancel_task(http, options.server, *options.token, options.task_id, std::cerr);
    } catch (...) {
      // A second interrupt, or no answer: the task is left as it is.
    }
  }
  // Replaces the plain cancellation with one that also carries the task's identifier to the
  // caller.
  throw TaskInterrupted{cancellation, options.task_id};
}

// Has no full stop of its own: foreign_reply_notice adds one, the exception text in run_command
// does not.
constexpr const char* kCheckAddress =
    "check the server address with `brenlo login` (a brenlo server's base URL, such as http://127.0.0.1:5000)";

}  // namespace

// Tests from the most specific to the least: blank, HTML by header or by the first 64 characters,
// JSON, anything else. The header is compared by its beginning because a charset may follow the
// type.
std::string body_kind(const HttpReply& reply) {
  const std::string_view body = trim(reply.body);
  if (body.empty()) return "an empty reply";
  const std::string type = ascii_lower(reply.header("Content-Type").value_or(""));
  const std::string head = ascii_lower(body.substr(0, 64));
  if (type.starts_with("text/html") || head.starts_with("<!doctype html") || head.starts_with("<html"))
    return "an HTML page";
  if (!Json::parse(body, nullptr, /*allow_exceptions=*/false).is_discarded()) return "JSON";
  return "text that is not JSON";
}

// Returns an empty string when the reply carries an error text of its own under kKeyError, which
// run_command has printed already. A 404 is decided before the body is looked at, so it gives a
// notice even with such a text.
std::string foreign_reply_notice(const HttpReply& reply) {
  const std::string status = "HTTP " + std::to_string(reply.status);
  // Every brenlo server takes /submit: a 404 there is another address.
  if (reply.status == 404)
    return "ℹ️ " + status + ": nothing at the configured address takes submissions (a wrong path or port?); " +
           kCheckAddress + ".";
  const Json body = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (string_member(body, kKeyError)) return {};
  return "ℹ️ " + status + " with " + body_kind(reply) + ", not a brenlo server's reply (another program answers?); " +
         kCheckAddress + ".";
}

std::vector<FormField> submission_fields(const Json& config, const std::string& entry, const TaskNeeds& needs) {
  std::optional<std::string> token = string_member(config, kKeyToken);
  if (!token) throw std::runtime_error("no token in the configuration; please use `brenlo login`");
  std::vector<FormField> fields;
  fields.push_back({std::string(kKeyToken), *token});
  fields.push_back({std::string(kKeyEntry), entry});
  // Three cases: an absent key sends the default image, a null one sends no image field at all,
  // and any other value is sent as text.
  auto image = config.find(std::string(kKeyDockerImage));
  if (image == config.end()) {
    fields.push_back({std::string(kKeyDockerImage), kClientDefaultImage});
  } else if (auto text = field_text(config, kKeyDockerImage)) {
    fields.push_back({std::string(kKeyDockerImage), *text});
  }
  // Unlike the image, this field is sent in every case, with absent and null both as "false".
  auto install = config.find(std::string(kKeyAutoInstall));
  std::string install_text = "false";
  if (install != config.end() && !install->is_null()) install_text = install->dump();
  fields.push_back({std::string(kKeyAutoInstall), install_text});
  for (std::string_view key : kResourceKeys)
    if (auto text = field_text(config, key)) fields.push_back({std::string(key), *text});
  for (FormField& field : need_fields(needs)) fields.push_back(std::move(field));
  return fields;
}

std::string server_url(const Json& config) {
  std::optional<std::string> server = string_member(config, kKeyServer);
  if (!server) throw std::runtime_error("no server in the configuration; please use `brenlo login`");
  std::string url = *server;
  const std::string head = ascii_lower(url.substr(0, 8));
  if (!head.starts_with("http://") && !head.starts_with("https://"))
    throw std::runtime_error("the configured server URL does not begin with http:// or https://");
  return url;
}

// Acts on one line and returns whether to read on. The failure line ends the task at once; success
// needs both flags in `state`, so it is returned at whichever of the two lines comes last. An
// empty `fetch` means that files are not wanted.
StreamStep handle_stream_line(std::string_view line, RunState& state, std::ostream& out,
                              const std::function<bool()>& fetch) {
  StreamStep step = StreamStep::kGoOn;
  if (!line.empty()) {
    // Tells follow_task that the output has begun, which silences the queue notice.
    state.line_seen = true;
    const std::string text = sanitize_utf8(line);
    // A view into `text`, which must live as long as it is used.
    const std::string_view message = trim(text);
    if (message == kTaskFailed) {
      out << "❌ Task failed\n";
      step = StreamStep::kFailed;
    } else if (message == kOutputDone && !fetch) {
      out << "ℹ️ Output ZIP uploaded by Runner (not downloaded: --no-files)\n";
      // Counts as received though nothing was fetched; otherwise the finish line alone could not
      // end the reading with success.
      state.output_received = true;
    } else if (message == kOutputDone) {
      // Flushed first, because the download may take long and shows its progress on another
      // stream.
      out << "📦 Output ZIP uploaded by Runner, downloading...\n" << std::flush;
      // After a failed fetch the flag stays unset, so the lines that follow are still read and
      // shown.
      if (fetch()) state.output_received = true;
    } else if (message == kTaskDone) {
      out << "✅ Task finished successfully\n";
      state.task_finished = true;
    } else {
      out << message << "\n";
    }
  }
  if (step == StreamStep::kGoOn && state.task_finished && state.output_received) step = StreamStep::kSucceeded;
  return step;
}

// One chunk may hold several lines, so the callback checks step_ itself and drops those after the
// deciding one. It holds `this`: the follower must stay where it was built.
StreamFollower::StreamFollower(std::ostream& out, std::function<bool()> fetch_output)
    : out_(out), fetch_(std::move(fetch_output)), splitter_([this](std::string_view line) {
        if (step_ == StreamStep::kGoOn) step_ = handle_stream_line(line, state_, out_, fetch_);
      }) {}

// Flushes after each chunk so that output appears live. Once the outcome is known, further chunks
// are ignored and the same step is returned.
StreamStep StreamFollower::feed(std::string_view chunk) {
  if (step_ == StreamStep::kGoOn) splitter_.feed(chunk);
  out_.flush();
  return step_;
}

StreamStep StreamFollower::finish() {
  if (step_ == StreamStep::kGoOn) splitter_.finish();
  out_.flush();
  return step_;
}

// Shows what would be packed without sending anything. Sizes come from a stat that follows links,
// so a link counts with the size of its target.
void list_files_command(const fs::path& start_file, std::ostream& out) {
  const ProjectListing listing = list_project(start_file);
  uint64_t bytes = 0;
  for (const ProjectFile& f : listing.files) {
    out << sanitize_utf8(f.member) << "\n";
    bytes += static_cast<uint64_t>(f.st.st_size);
  }
  out << grouped_number(listing.files.size()) << (listing.files.size() == 1 ? " file, " : " files, ")
      << decimal_size_text(bytes) << " in all\n" << std::flush;
}

// Asks for the runner list only to learn whether the path exists: 404 alone means no, and any
// other status, even a refusal, means yes. A network error is thrown on, so that it is not taken
// for a missing feature.
bool server_keeps_needs(HttpClient& http, const std::string& server, const std::string& token) {
  Json body = Json::object();
  body[std::string(kKeyToken)] = token;
  try {
    return http.post_json(server + std::string(kRunnersPath), body.dump()).status != 404;
  } catch (const HttpError& e) {
    throw std::runtime_error(std::string("cannot submit the project: ") + e.what());
  }
}

// `reason` is a phrase from risky_project_dir that fits after "it is", such as "your home
// directory".
std::string risky_dir_notice(const fs::path& dir, const std::string& reason) {
  return "❌ Not sending " + sanitize_utf8(dir.string()) + ": it is " + reason +
         ", and `run` sends the whole directory of its start file. Put the program in a project directory of its own, "
         "or add --yes to send it all the same.";
}

// Returns 2 for a directory it will not send, 1 when the needs are not supported or the submission
// is refused, and otherwise the result of follow_task. A bad configuration or an unusable reply is
// thrown.
int run_command(const fs::path& start_file, const fs::path& config_file, std::ostream& out,
                const NeedOptions& need_options, bool confirmed) {
  const Json config = load_config(config_file);
  if (!confirmed) {
    // The directory is judged before anything in it is read.
    const fs::path dir = fs::absolute(start_file).lexically_normal().parent_path();
    // Stays empty when no home directory is found, and risky_project_dir then skips that
    // comparison.
    fs::path home;
    try {
      home = home_dir();
    } catch (const std::exception&) {
      // No home directory: none to protect.
    }
    if (const std::string reason = risky_project_dir(dir, home); !reason.empty()) {
      std::error_code ec;
      if (!fs::is_regular_file(start_file, ec)) list_project(start_file);  // a missing start file stays the usage error
      std::cout.flush();
      std::cerr << risky_dir_notice(dir, reason) << std::endl;
      return 2;
    }
  }
  const TaskNeeds needs = gather_needs(need_options, config, [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives a null pointer, from which a std::string must not be built.
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  // Declared outside the block below, because they are needed after the submission and its
  // temporary archive have been destroyed.
  std::string server;
  fs::path project_dir;
  HttpReply reply;
  {
    HttpClient http;
    http.set_timeouts(60, 60);
    if (!needs.empty()) {
      // A server of an earlier version would drop them without a word: nothing is sent to it.
      list_project(start_file);  // a missing start file is still the usage error it always was
      if (!server_keeps_needs(http, server_url(config), string_member(config, kKeyToken).value_or(""))) {
        std::cerr << "❌ The server does not support " << needs_text(needs)
                  << " (it is of an earlier version); nothing was sent." << std::endl;
        return 1;
      }
    }
    Submitted submitted = submit_project(http, config, start_file, UploadIndex::default_path(), std::cerr, needs);
    reply = std::move(submitted.reply);
    server = submitted.server;
    project_dir = submitted.project_dir;
  }  // the temporary archive is gone from here on

  if (reply.status >= 400) {
    out << "❌ Error while submitting:\n" << sanitize_utf8(reply.body) << "\n" << std::flush;
    UploadLimit limit;
    limit.learn(reply);
    // A 413 that names no limit falls through to the last branch, where the reply is checked for
    // coming from another program.
    if (reply.status == 507) {
      std::cerr << kOutOfSpaceNotice << std::endl;
    } else if (reply.status == 413 && limit.bytes()) {
      std::cerr << "ℹ️ The server takes uploads of at most " << decimal_size_text(*limit.bytes()) << std::endl;
    } else if (const std::string notice = foreign_reply_notice(reply); !notice.empty()) {
      std::cerr << notice << std::endl;
    }
    return 1;
  }
  const std::optional<std::string> id =
      string_member(Json::parse(reply.body, nullptr, /*allow_exceptions=*/false), kKeyTaskId);
  // The identifier becomes part of the URLs asked for later, so a malformed one stops here.
  if (!id || !is_task_id(*id))
    throw std::runtime_error("the server's reply (HTTP " + std::to_string(reply.status) + ", " + body_kind(reply) +
                             ") holds no task identifier; " + kCheckAddress);
  const std::string task_id = *id;

  out << "🚀 Task submitted: " << task_id << "\n"
      << "📡 Waiting for Live-Output...\n\n"
      << std::flush;

  FollowOptions follow;
  follow.server = server;
  follow.task_id = task_id;
  follow.project_dir = project_dir;
  follow.token = string_member(config, kKeyToken);
  follow.cancel_on_interrupt = cancel_on_interrupt(config);
  return follow_task(follow, out);
}

// Returns 1 for a failed task, for files lost on this side, or for an unknown task if
// `unknown_if_empty` is set, and 0 otherwise. A lost stream and an interrupt are thrown with the
// task's identifier.
int follow_task(const FollowOptions& options, std::ostream& out) {
  const std::string& server = options.server;
  const std::string& task_id = options.task_id;
  std::ostream& notices = *options.notices;
  bool files_lost = false;
  // Left empty when files are not wanted, which handle_stream_line tests for.
  std::function<bool()> fetch;
  if (options.fetch_files)
    fetch = [&] { return fetch_output(server, task_id, options.project_dir, out, notices, files_lost); };
  StreamFollower follower(out, fetch);
  StreamStep step = StreamStep::kGoOn;
  std::exception_ptr failure;
  bool received = false;
  HttpClient stream;
  stream.set_busy_retry(0);  // a busy server is one more drop of the stream, retried below
  // A client of its own, because the question is asked from within the abort check of `stream`,
  // while that one is busy with its request.
  HttpClient asking;
  // Kept short: the question runs on the thread that reads the stream and holds it up meanwhile.
  asking.set_timeouts(5, 5);
  asking.set_busy_retry(0);  // the notice asks again a second later anyway
  std::optional<QueueNotice> notice;
  if (options.token) notice.emplace(asking, task_url(server, kStatusPath, task_id), *options.token, notices);
  // Runs both during a request and during the waits between reconnections, so the queue notice
  // goes on while the stream is down.
  auto tick = [&] {
    if (!notice) return;
    if (follower.state().line_seen) notice->stop();
    notice->tick();
  };
  if (notice) {
    // The check serves as a regular call to tick; it returns false and so never aborts the
    // request.
    stream.set_abort_check([&] {
      tick();
      return false;
    });
  }
  ResumingStream resuming(
      [&](const std::string& url, const std::function<void(const HttpReply&)>& on_head,
          const std::function<bool(std::string_view)>& on_data) { return stream.get_streamed(url, on_head, on_data); },
      task_url(server, kStreamPath, task_id), Backoff({0.5, 10, options.reconnect_seconds}),
      [&](double seconds) { wait_seconds(seconds, tick); },
      [&] { notices << kLostNotice << "\n" << std::flush; });
  long status = 0;
  try {
    status = resuming.read([&](std::string_view data) {
      try {
        received = received || !data.empty();
        step = follower.feed(data);
      } catch (...) {
        // Kept rather than thrown through the stream code, where an HttpError would be taken for
        // the loss of the stream by the handler below.
        failure = std::current_exception();
        return false;
      }
      return step == StreamStep::kGoOn;
    });
  } catch (const HttpError& e) {
    // An error that comes after the outcome is known, or after a kept exception, changes nothing
    // and is dropped.
    if (step == StreamStep::kGoOn && !failure)
      throw StreamLost(std::string("cannot follow the task's output: ") + e.what(), task_id);
  } catch (const Cancelled& cancellation) {
    interrupted(options, cancellation);
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Cancelled& cancellation) {  // while the output archive was downloaded
      interrupted(options, cancellation);
    }
  }
  // Both an empty 200 and an empty 404 count as unknown here; one byte of output is enough to rule
  // it out.
  if (options.unknown_if_empty && !received && (status == 200 || status == 404)) {
    out << "❌ Unknown task: " << task_id << "\n" << std::flush;
    return 1;
  }
  // The stream ended with no outcome yet, so what is left in the splitter is handled as the end of
  // the input.
  if (step == StreamStep::kGoOn) step = follower.finish();
  if (step == StreamStep::kFailed && options.token) {
    // Puts the task's own output ahead of the notice, which goes to another stream.
    out.flush();
    exit_status_notice(asking, server, *options.token, task_id, notices);
  }
  return step == StreamStep::kFailed || files_lost ? 1 : 0;
}

StreamLost::StreamLost(const std::string& what, std::string id) : std::runtime_error(what), task_id(std::move(id)) {}

}  // namespace brenlo::client
