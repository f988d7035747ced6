#include "runner/cli.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

#include "common/banner.h"
#include "common/cancellation.h"
#include "common/error_report.h"
#include "common/http_client.h"
#include "runner/child_process.h"
#include "runner/console.h"
#include "runner/execute_task.h"
#include "runner/instance_lock.h"
#include "runner/workspace/orphans.h"
#include "runner/liveness.h"
#include "runner/poll.h"
#include "runner/refusal_notice.h"
#include "common/token_store.h"
#include "systemd/service_notify.h"
#include "runner/content/cache_filler.h"
#include "runner/content/content_cache.h"

namespace brenlo::runner {

namespace {

// Empty when `url` is a usable server URL: "http://" or "https://", a host,
// and no white space or control characters; otherwise what is wrong.
std::string server_url_problem(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return "the server URL must begin with http:// or https://";
  }
  std::string rest = url.substr(url.find("://") + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return "the server URL names no host";
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return "the server URL must not hold white space or control characters";
  }
  return "";
}

// The content cache's cap: the option's, else the token store's
// "cache_mib", else the default. A value in the store that is not a
// whole number is an error.
uint64_t cache_cap_bytes(const std::optional<uint64_t>& option, const Json& config) {
  uint64_t mib = kDefaultCacheMib;
  if (option) {
    mib = *option;
  } else if (auto it = config.find("cache_mib"); it != config.end()) {
    if (!it->is_number_unsigned()) throw std::runtime_error("\"cache_mib\" in the token store is not a whole number");
    mib = it->get<uint64_t>();
  }
  return std::min<uint64_t>(mib, uint64_t{1} << 40) << 20;
}

// The option check: what is wrong with a label, or nothing.
std::string label_check(const std::string& label) { return label_problem(label); }

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "runner";
  return name;
}

// The runner's name and labels: the options' when given (and then kept in
// the token store for the next start), else the store's, else the host name
// and no labels.
RunnerIdentity identity_of(const std::filesystem::path& store, const std::optional<std::string>& name,
                           const std::optional<std::vector<std::string>>& labels) {
  Json config = token_store::load_config(store);
  RunnerIdentity who;
  if (name) {
    who.name = *name;
  } else if (auto it = config.find("runner_name"); it != config.end() && it->is_string()) {
    who.name = it->get<std::string>();
  } else {
    who.name = host_name();
  }
  if (labels) {
    who.labels = *labels;
  } else if (auto it = config.find("labels"); it != config.end() && it->is_array()) {
    for (const Json& label : *it)
      if (label.is_string() && label_problem(label.get<std::string>()).empty()) who.labels.push_back(label.get<std::string>());
  }
  if (name || labels) {
    if (name) config["runner_name"] = who.name;
    if (labels) {
      Json list = Json::array();
      for (const std::string& label : who.labels) list.push_back(label);
      config["labels"] = std::move(list);
    }
    token_store::save_config(store, config);
  }
  return who;
}

}  // namespace

int runner_main(int argc, char** argv) {
  CLI::App app;
  app.name(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("runner"));
  app.set_version_flag("--version", version_line("brenlo-runner"), "Show the version and exit");
  std::string token;
  std::string server_option;
  // A service passes both in its environment, never on the command line.
  app.add_option("--token", token, "Authentication token")->required()->envname("BRENLO_TOKEN");
  app.add_option("--server", server_option, "Server URL, recorded in the token store, e.g. http://127.0.0.1:5000")
      ->envname("BRENLO_SERVER")
      ->check(server_url_problem);
  std::optional<uint64_t> cache_mib;
  app.add_option("--cache-size", cache_mib,
                 "Size cap of the content cache in MiB (0: no cache); default: the token store's \"cache_mib\", else " +
                     std::to_string(kDefaultCacheMib));
  std::vector<std::string> labels;
  CLI::Option* labels_opt =
      app.add_option("--label", labels,
                     "A label of this runner, repeatable (e.g. --label gpu --label a100): tasks run with `--on gpu` "
                     "go only to runners with all their labels; kept in the token store for the next start")
          ->envname("BRENLO_LABELS")
          ->delimiter(',')
          ->check(label_check);
  std::string name;
  CLI::Option* name_opt =
      app.add_option("--name", name, "The name `brenlo runners` shows for this runner (default: the host name); kept "
                                     "in the token store for the next start")
          ->envname("BRENLO_RUNNER_NAME");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  // The token is not handed on to the `docker` program.
  unsetenv("BRENLO_TOKEN");

  try {
    // A reader of the console or a peer that went away must not end the
    // runner: such writes fail and are reported where they matter.
    std::signal(SIGPIPE, SIG_IGN);
    install_cancel_signals({SIGINT, SIGTERM});
    std::cout << ascii_art();
    std::cout.flush();
    std::filesystem::path store = token_store::token_store_path();
    const Json config = token_store::load_config(store);
    std::string server = server_option.empty() ? token_store::server_url_of(config) : server_option;
    const uint64_t cache_cap = cache_cap_bytes(cache_mib, config);
    token_store::save_token(store, token, server);
    const RunnerIdentity who =
        identity_of(store, name_opt->count() ? std::optional<std::string>(name) : std::nullopt,
                    labels_opt->count() ? std::optional<std::vector<std::string>>(labels) : std::nullopt);
    say("🚀 Runner connected to " + server);
    if (!who.labels.empty()) {
      std::string list;
      for (const std::string& label : who.labels) list += (list.empty() ? "" : ", ") + label;
      say("🏷️ Runner " + who.name + " with labels: " + list);
    }

    ChildProcessLauncher processes;
    // Held until the runner ends: its work files are its own. Those of
    // runners that died before cleaning up are swept first.
    InstanceLock instance(lock_directory(), std::filesystem::temp_directory_path());
    sweep_orphans(lock_directory(), processes);

    HttpClient http;
    HttpClient heartbeat_http;  // the heartbeat thread's own connection
    heartbeat_http.set_timeouts(5, 10);
    HttpClient stop_http;  // the last words of a runner stopped during a task
    stop_http.set_timeouts(5, 10);
    stop_http.set_busy_retry(0);
    stop_http.set_watch_cancel(false);
    HostInfo host = this_host();
    TaskOptions options;
    options.heartbeat_http = &heartbeat_http;
    options.stop_http = &stop_http;
    options.token = token;
    options.file_prefix = instance.file_prefix();
    // Declared after the lock: what it still has to remove goes before the
    // lock is let go.
    WorkDirRemover remover;
    options.remover = &remover;
    // The last task's work directory, kept for the next; removed on the way out.
    struct KeptUntilExit {
      KeptWorkDir kept;
      WorkDirRemover& remover;
      ~KeptUntilExit() {
        if (!kept.dir.empty()) remover.remove(kept.dir);
      }
    } kept_until_exit{{}, remover};
    options.kept = &kept_until_exit.kept;
    PollingLoop loop;
    std::optional<ContentCache> cache;
    if (cache_cap > 0) {
      cache.emplace(default_cache_directory(), cache_cap);
      cache->trim();  // to a cap that may be smaller than last time
    }
    std::optional<CacheFiller> filler;
    if (cache) filler.emplace(*cache);
    RefusalNotice refusal(server);
    // Under systemd (Type=notify): ready once the first poll has ended, and
    // watchdog pings while the polling loop lives (runner/liveness.h).
    std::optional<Liveness> liveness;
    if (const auto every = watchdog_every()) liveness.emplace(*every, [] { notify_watchdog(); });
    bool told_ready = false;
    loop.poll = [&] {
      PollResult result = poll_task(http, server, token, options.file_prefix, cache ? &*cache : nullptr,
                                    filler ? &*filler : nullptr, who, options.kept, &stop_http);
      refusal.polled(result.status);
      if (liveness) liveness->polled();
      if (!told_ready) {
        notify_ready(result.status == 0 ? "polling; the server did not answer yet" : "polling " + server);
        told_ready = true;
      }
      return result;
    };
    loop.execute = [&](const TaskRecord& task) {
      if (liveness) liveness->task_began();
      execute_task(http, processes, server, task, host, options);
      if (liveness) liveness->task_ended();
      // What was fetched for it may have taken the cache over its cap.
      if (cache && task.member_sources) cache->trim();
    };
    loop.pause = [&](std::chrono::milliseconds wait) {
      const bool on = sleep_unless_cancelled(wait);
      if (liveness) liveness->polled();
      return on;
    };
    run_polling_loop(loop);
  } catch (const Cancelled&) {
    notify_stopping();
    return 0;
  } catch (const std::exception& e) {
    print_error_report(e.what());
    return 1;
  }
  return 0;
}

}  // namespace brenlo::runner
