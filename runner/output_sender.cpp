/*
 * Wraps output lines in JSON and posts them one request at a time, splitting those whose body is
 * too large. An HttpError stops at the console, so the caller carries on with its next line, while
 * cancellation leaves as Cancelled.
 */
#include "runner/output_sender.h"

#include "common/cancellation.h"
#include "common/json_file.h"
#include "common/protocol.h"
#include "common/text.h"
#include "runner/console.h"

namespace brenlo::runner {

namespace {

// {"line": line}; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string line_body(const std::string& line) {
  Json body = Json::object();
  body[std::string(kKeyLine)] = line;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void send_output(HttpTransport& http, const std::string& server, const std::string& task_id, const std::string& line) {
  throw_if_cancelled();
  std::string body = line_body(line);
  if (body.size() > kMaxLinePostBytes && line.size() > 1) {
    // Escapes made the post too large for the server: two halves.
    const size_t half = utf8_cut(line, line.size() / 2);
    send_output(http, server, task_id, line.substr(0, half));
    send_output(http, server, task_id, line.substr(half));
    return;
  }
  try {
    http.post_json(server + std::string(kSubmitOutputPath) + "/" + task_id, body);
  } catch (const HttpError& e) {
    throw_if_cancelled();
    say(std::string("❌ Error while sending output: ") + e.what());
  }
}

void send_task_failure(HttpTransport& http, const std::string& server, const std::string& task_id,
                       const std::string& error) {
  // The reason goes before the marker; if its post fails, the marker is still tried.
  send_output(http, server, task_id, std::string(kRunnerErrorPrefix) + error);
  send_output(http, server, task_id, std::string(kTaskFailed));
}

}  // namespace brenlo::runner
