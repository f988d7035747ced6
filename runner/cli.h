// The runner program: its command line, start-up and the polling loop.
// Called once, from the program's main thread.
#pragma once

namespace brenlo::runner {

// Runs the program; returns its exit status (2 for usage errors, 1 when
// the token store cannot be used, 0 after an interrupt).
int runner_main(int argc, char** argv);

}  // namespace brenlo::runner
