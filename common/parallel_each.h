// Spreading independent pieces of work over the machine's cores: how many
// workers to use, and a loop that hands out indices to that many threads.
// Called from any one thread; the jobs run on it and on threads of the
// loop's own.
#pragma once

#include <cstddef>
#include <functional>

#include "common/worker_count.h"

namespace brenlo {

// Calls job(worker, index) for every index below `count`, with `worker`
// below `workers` naming the thread it runs on (the calling thread is
// worker 0, and with one worker the only one). Indices are handed out in
// increasing order, each to the next free worker. Once a job throws, no
// index is handed out any more; when every thread is done, the exception of
// the lowest index that threw is rethrown.
void for_each_index(size_t count, size_t workers, const std::function<void(size_t worker, size_t index)>& job);

}  // namespace brenlo
