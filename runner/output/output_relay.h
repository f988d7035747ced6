// Relaying a running program's output to the server while it runs: a reader
// thread keeps draining the program's pipe into a bounded LineBatcher while
// the calling thread posts what is waiting, so a slow reply never makes the
// program wait, and a full batcher makes the reader (and then the program)
// wait instead of holding more. While the server cannot be reached the
// reader never waits: lines go on into the batcher's spill file (and past
// its bound are dropped) until the posts go through again. Called on the
// runner's one task thread. Linux-only (pipe2, epoll).
#pragma once

#include <string>

#include "runner/output/line_batcher.h"
#include "runner/output/output_sender.h"
#include "runner/process.h"

namespace brenlo::runner {

// Posts every output line of `process` through `output` until its output
// ends, lines cut as LineSplitter cuts them (a line longer than
// kMaxLineBytes in pieces); tells `output` the task has ended once the
// output is over. Returns once all are posted (or their retries are over)
// and the reader thread has ended; rethrows a read error after the lines
// read before it are posted, and Cancelled (then nothing more is posted).
// The reader thread is joined on every way out. Once `stop_fd` (if not -1)
// is readable, reading ends as if the output had ended (the program may
// still run): what was read is posted and relay_output returns. A spill
// file's name begins with `spill_prefix`.
void relay_output(Process& process, OutputSender& output, BatchLimits limits = {}, int stop_fd = -1,
                  const std::string& spill_prefix = "brenlo-");

}  // namespace brenlo::runner
