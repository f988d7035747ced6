// Posting a task's output lines, markers included, to the server: one
// request per post (one line, or lines joined with "\n") over the runner's
// one kept-alive connection, on the runner's task thread.
#pragma once

#include <string>

#include "common/http_transport.h"

namespace brenlo::runner {

// POSTs {"line": line} to "{server}/submit_output/{task_id}" and ignores
// the reply. A failed request is shown on the console and the line is
// lost. Bytes that are not UTF-8 are sent as U+FFFD. A line whose post
// would exceed kMaxLinePostBytes (possible only for lines near
// kMaxLineBytes full of characters JSON escapes) is sent as consecutive
// parts that each fit. Throws Cancelled instead of sending once the
// runner is cancelled.
void send_output(HttpTransport& http, const std::string& server, const std::string& task_id, const std::string& line);

// "[RUNNER ERROR] {error}", then "[TASK_FAILED]".
void send_task_failure(HttpTransport& http, const std::string& server, const std::string& task_id,
                       const std::string& error);

}  // namespace brenlo::runner
