// The number of worker threads for work that runs on all cores (packing
// archives): one per core, at least one, or the number given in the
// environment variable BRENLO_WORKERS (1 to 256), which benchmarks use to
// act as a smaller machine. Any thread may call it.
#pragma once

namespace brenlo {

unsigned worker_count();

}  // namespace brenlo
