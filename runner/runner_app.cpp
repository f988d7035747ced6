/*
 * Runs the runner from its command line to its exit status: it reads the token, prepares signals
 * and the token store, then polls and executes tasks in turn. One HttpClient serves both polling
 * and execution. The result is 0 after a cancellation or a help request, 2 for bad arguments and 1
 * for other errors.
 */
#include "runner/runner_app.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "common/banner.h"
#include "common/cancellation.h"
#include "common/error_report.h"
#include "common/http_client.h"
#include "runner/child_process.h"
#include "runner/console.h"
#include "runner/execute_task.h"
#include "runner/poll.h"
#include "common/token_store.h"

namespace brenlo {

int runner_main(int argc, char** argv) {
  CLI::App app;
  app.name("runner");
  std::string token;
  app.add_option("--token", token, "Authentication token")->required();
  try {
    // CallForHelp derives from ParseError, so its handler has to come first, or help would end
    // with 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  try {
    // A reader of the console or a peer that went away must not end the
    // runner: such writes fail and are reported where they matter.
    std::signal(SIGPIPE, SIG_IGN);
    install_cancel_signals({SIGINT, SIGTERM});
    std::cout << ascii_art();
    std::cout.flush();
    std::filesystem::path store = token_store::token_store_path();
    std::string server = token_store::server_url_of(token_store::load_config(store));
    // The server URL comes from the stored configuration and is written back along with the new
    // token.
    token_store::save_token(store, token, server);
    say("🚀 Runner connected to " + server);

    HttpClient http;
    ChildProcessLauncher processes;
    HostInfo host = this_host();
    PollingLoop loop;
    // The lambdas hold references to locals of this block, which outlive the loop because
    // run_polling_loop returns before they go.
    loop.poll = [&] { return poll_task(http, server, token); };
    loop.execute = [&](const TaskRecord& task) { execute_task(http, processes, server, task, host); };
    loop.pause = sleep_unless_cancelled;
    run_polling_loop(loop);
  } catch (const Cancelled&) {
    return 0;
  } catch (const std::exception& e) {
    print_error_report(e.what());
    return 1;
  }
  return 0;
}

}  // namespace brenlo
