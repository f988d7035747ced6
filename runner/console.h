// The runner's console: one status message per line on standard output,
// flushed at once so that a log file follows the runner live. Any thread
// may say something; each message stays whole.
#pragma once

#include <string_view>

namespace brenlo::runner {

void say(std::string_view message);

}  // namespace brenlo::runner
