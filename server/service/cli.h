// The server program's command line: `server` starts the HTTP service,
// `token-add`, `token-list` and `token-remove` manage the token store.
// Called once, from the program's main thread.
#pragma once

namespace brenlo::server {

// Runs the program; returns its exit status (usage errors 2, other errors 1).
int server_main(int argc, char** argv);

}  // namespace brenlo::server
