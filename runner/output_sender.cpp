#include "runner/output_sender.h"

#include "common/json_file.h"
#include "common/protocol.h"
#include "runner/console.h"
#include "runner/interrupt.h"

namespace brenlo {

void send_output(HttpClient& http, const std::string& server, const std::string& task_id, const std::string& line) {
  check_interrupt();
  Json body = Json::object();
  body[std::string(kKeyLine)] = line;
  try {
    http.post_json(server + std::string(kSubmitOutputPath) + "/" + task_id, body.dump());
  } catch (const HttpError& e) {
    check_interrupt();
    say(std::string("❌ Error while sending output: ") + e.what());
  }
}

void send_task_failure(HttpClient& http, const std::string& server, const std::string& task_id,
                       const std::string& error) {
  send_output(http, server, task_id, std::string(kRunnerErrorPrefix) + error);
  send_output(http, server, task_id, std::string(kTaskFailed));
}

}  // namespace brenlo
