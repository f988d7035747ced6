#include "runner/poll.h"

#include "common/json_file.h"
#include "common/protocol.h"
#include "common/temp_file.h"
#include "runner/console.h"
#include "runner/interrupt.h"
#include "runner/output_sender.h"

namespace brenlo {

std::string archive_url(const std::string& server, const std::string& archive) {
  if (archive.empty() || archive.front() != '/') return archive;
  size_t end = server.find_last_not_of('/');
  return server.substr(0, end == std::string::npos ? 0 : end + 1) + archive;
}

namespace {

// A reply's `task` object, or null for none.
Json task_of(const HttpReply& reply) {
  Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) throw std::runtime_error("the server's reply is not valid JSON");
  if (!body.is_object()) throw std::runtime_error("the server's reply is not a JSON object");
  auto it = body.find(std::string(kKeyTask));
  return it == body.end() ? Json() : *it;
}

std::string text_or_empty(const Json& task, std::string_view key) {
  auto it = task.find(std::string(key));
  return it != task.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<TaskRecord> poll_task(HttpClient& http, const std::string& server, const std::string& token) {
  std::string task_id;  // set once a task has been taken off the queue
  std::string failure;
  try {
    Json request = Json::object();
    request[std::string(kKeyToken)] = token;
    HttpReply reply = http.post_json(server + std::string(kGetTaskPath), request.dump());
    if (reply.status >= 400) return std::nullopt;
    Json task = task_of(reply);
    if (!task.is_object()) {
      if (!task.is_null()) throw std::runtime_error("the server's task is not a JSON object");
      return std::nullopt;
    }
    task_id = text_or_empty(task, kKeyId);
    if (task_id.empty()) return std::nullopt;
    if (text_or_empty(task, kKeyArchive).empty()) {
      failure = "the task names no project archive";
    } else {
      TaskRecord record = task_from_json(task);
      TempPath archive(make_temp_file(".zip"));
      long status = 0;
      try {
        status = http.get_to_file(archive_url(server, record.archive), archive.path());
      } catch (const HttpError& e) {
        throw std::runtime_error(std::string("cannot fetch the project archive: ") + e.what());
      }
      if (status < 400) {
        record.archive_file = archive.path();
        archive.release();
        return record;
      }
      failure = "cannot fetch the project archive: HTTP status " + std::to_string(status);
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    check_interrupt();
    say(std::string("❌ Error while polling task: ") + e.what());
    if (task_id.empty()) return std::nullopt;
    failure = e.what();
  }
  // The server has handed the task out for good: end its output, so that
  // its submitter is not left waiting.
  send_task_failure(http, server, task_id, failure);
  return std::nullopt;
}

void run_polling_loop(const PollingLoop& loop) {
  for (;;) {
    if (std::optional<TaskRecord> task = loop.poll()) {
      loop.execute(*task);
      continue;
    }
    if (!loop.pause(kIdlePause)) return;
  }
}

}  // namespace brenlo
