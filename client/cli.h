// The `brenlo` command line: the commands `login`, `config` and `run`, and
// the guard that turns their errors into usage errors (exit 2) or error
// reports (exit 1). Called once, from the program's main thread.
#pragma once

namespace brenlo::client {

int client_main(int argc, char** argv);

}  // namespace brenlo::client
