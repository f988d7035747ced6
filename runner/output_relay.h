// Relaying a running program's output to the server while it runs: a reader
// thread keeps draining the program's pipe into a bounded LineBatcher while
// the calling thread posts what is waiting, so a slow reply never makes the
// program wait, and a full batcher makes the reader (and then the program)
// wait instead of holding more. Called on the runner's one task thread.
// Linux-only (pipe2, epoll).
#pragma once

#include <string>

#include "common/http_transport.h"
#include "runner/line_batcher.h"
#include "runner/process.h"

namespace brenlo::runner {

// Posts every output line of `process` to "{server}/submit_output/{task_id}"
// until its output ends, lines cut as LineSplitter cuts them (a line longer
// than kMaxLineBytes in pieces). Returns once all are posted and the reader
// thread has ended; rethrows a read error after the lines read before it
// are posted, and Cancelled (then nothing more is posted). The reader
// thread is joined on every way out. Once `stop_fd` (if not -1) is
// readable, reading ends as if the output had ended (the program may still
// run): what was read is posted and relay_output returns.
void relay_output(Process& process, HttpTransport& http, const std::string& server, const std::string& task_id,
                  BatchLimits limits = {}, int stop_fd = -1);

}  // namespace brenlo::runner
