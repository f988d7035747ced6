// The resource values `config` takes for Docker (--cpus, --memory and
// --shm-size of `docker run`), checked in Docker's own syntax so that a
// value Docker would refuse is refused when it is set, not inside a run.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace brenlo::client {

// Empty when `text` is a CPU count Docker takes (a positive decimal number:
// "4", "1.5", ".5"); otherwise what is wrong, with an example.
std::string cpu_problem(std::string_view text);

// Empty when `text` is a size Docker takes (a positive number, optionally
// with a fraction, then an optional unit b, k, m, g, t or p in either case,
// optionally followed by "b" or "ib": "512m", "8g", "1.5GB");
// otherwise what is wrong, with an example.
std::string memory_problem(std::string_view text);

}  // namespace brenlo::client
