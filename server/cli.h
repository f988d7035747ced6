// The server program's command line: `server` starts the HTTP service,
// `token-add`, `token-list` and `token-remove` manage the token store.
// Called once, from the program's main thread.
#pragma once

namespace brenlo {

// Runs the program; returns its exit status (usage errors 2, other errors 1).
int run_server_cli(int argc, char** argv);

}  // namespace brenlo
