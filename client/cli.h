// The `brenlo` command line: its commands (`login`, `config`, `run`,
// `attach`, `cancel`, `status`, `runners`, `check`, `help`), an unknown
// command named with the nearest known one, and the guard that turns their
// errors into usage errors (exit 2) or error reports (exit 1). Called once,
// from the program's main thread.
#pragma once

namespace brenlo::client {

int client_main(int argc, char** argv);

}  // namespace brenlo::client
