#include "server/service/cli.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/banner.h"
#include "common/byte_size.h"
#include "common/duration.h"
#include "common/cancellation.h"
#include "common/cli_commands.h"
#include "common/command_names.h"
#include "common/error_report.h"
#include "common/token_store.h"
#include "server/service/console_writer.h"
#include "server/service/http_service.h"
#include "server/service/server_paths.h"
#include "server/tasks/postgres/pg_token_store.h"
#include "systemd/service_notify.h"

namespace brenlo::server {

namespace {

void say(const std::string& text) {
  std::cout << text << "\n";
  std::cout.flush();
}

// Every stream and upload holds a socket: allow as many as the system lets.
// The open-file limit then in force.
rlim_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Connections served at once unless --max-connections says otherwise:
// 20,000, or fewer where the open-file limit would not leave room for the
// task store's files, the listener and the requests being refused.
constexpr size_t kDefaultConnections = 20000;
constexpr rlim_t kFilesBesideConnections = 256;
size_t default_connections(rlim_t open_files) {
  if (open_files == RLIM_INFINITY) return kDefaultConnections;
  if (open_files <= 2 * kFilesBesideConnections) return static_cast<size_t>(open_files / 2);
  return static_cast<size_t>(std::min<rlim_t>(kDefaultConnections, open_files - kFilesBesideConnections));
}

// Where the service listens, as "listening on ADDR:PORT" shows it.
std::string listen_address(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Under systemd the journal is the console: no banner (the journal shows
// one line per start), and where the service listens once it does.
int serve(const std::string& host, int port, const std::filesystem::path& tasks, bool quiet, int runner_timeout,
          std::optional<uint64_t> max_task_seconds, const std::string& store, size_t max_connections,
          size_t threads, std::optional<uint64_t> max_upload) {
  const bool journal = journal_console();
  if (!journal) {
    std::cout << ascii_art();
    say("🚀 Starting Brenlo Server...");
  }

  // SIGINT and SIGTERM cancel the program, and only the stopper thread
  // below takes them: every other thread (the connections' too) keeps them
  // blocked, so that none of their waits is ever cut short.
  install_cancel_signals({SIGINT, SIGTERM});
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const rlim_t open_files = raise_open_file_limit();

  ServiceSettings settings;
  settings.limits.connections = max_connections != 0 ? max_connections : default_connections(open_files);
  settings.limits.loop_threads = threads;
  settings.task_dir = tasks;
  settings.config_path = token_store::token_store_path();
  settings.console = standard_console(journal);
  if (quiet) settings.console.request_log = nullptr;
  settings.runner_timeout = std::chrono::seconds(runner_timeout);
  settings.limits.max_task_seconds = max_task_seconds;
  // Under systemd (Type=notify, WatchdogSec=): pings while the duties run.
  if (const auto every = watchdog_every()) {
    settings.alive = [] { notify_watchdog(); };
    settings.alive_every = *every;
  }
  settings.store = store;
  if (max_upload) settings.limits.upload_body_bytes = *max_upload;
  // A database that cannot be reached at the start ends the start with the
  // reason (a service manager starts it again); once running, a request
  // meets the outage as an error and the connections are made anew.
  std::unique_ptr<HttpService> made;
  try {
    made = std::make_unique<HttpService>(settings);
  } catch (const std::exception& e) {
    const std::string report = error_report(std::string("Cannot start the server: ") + e.what());
    std::cout.flush();
    std::cerr << (journal ? journal_error(report) : report) << "\n";
    std::cerr.flush();
    return 1;
  }
  HttpService& service = *made;
  std::string error;
  if (!service.bind(host, port, error)) {
    const std::string report = error_report("Cannot start the server: " + error);
    std::cout.flush();
    std::cerr << (journal ? journal_error(report) : report) << "\n";
    std::cerr.flush();
    return 1;
  }
  const std::string listening = "listening on " + listen_address(host, service.port());
  if (journal) say(listening);
  // Connections are taken from here on (the backlog until run() accepts).
  notify_ready(listening);

  std::thread stopper([&] {
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    wait_for_cancel();
    notify_stopping();
    service.stop();
  });
  service.run();
  // The service may also end on its own; wake the stopper so it can be joined.
  cancel();
  stopper.join();
  return 0;
}

// The store as the token commands see it: one whose `valid_tokens` is not a
// list is an error, so that it is never rewritten.
Json load_store(const std::filesystem::path& path) {
  Json config = token_store::load_config(path);
  if (token_store::tokens_malformed(config)) throw std::runtime_error(token_store::malformed_tokens_message(path));
  return config;
}

int token_add(const std::string& token, const std::string& store) {
  if (!store.empty()) {
    say(PgTokenStore(store).add(token) ? "✅ Token added" : "ℹ️ Token already exists");
    return 0;
  }
  const auto path = token_store::token_store_path();
  Json config = load_store(path);
  if (!token_store::add_token(config, token)) {
    say("ℹ️ Token already exists");
    return 0;
  }
  token_store::save_config(path, config);
  say("✅ Token added");
  return 0;
}

int token_list(const std::string& store) {
  if (!store.empty()) {
    // The database keeps digests alone: they are what is listed.
    const auto digests = PgTokenStore(store).digests();
    if (digests.empty()) {
      say("ℹ️ No tokens configured.");
      return 0;
    }
    say("🔐 Valid Tokens (SHA-256 digests):");
    for (const auto& digest : digests) say("- sha256:" + digest);
    return 0;
  }
  const auto tokens = token_store::token_listing(load_store(token_store::token_store_path()));
  if (tokens.empty()) {
    say("ℹ️ No tokens configured.");
    return 0;
  }
  say("🔐 Valid Tokens:");
  for (const auto& token : tokens) say("- " + token);
  return 0;
}

int token_remove(const std::string& token, const std::string& store) {
  if (!store.empty()) {
    say(PgTokenStore(store).remove(token) ? "✅ Token removed" : "❌ Token not found");
    return 0;
  }
  const auto path = token_store::token_store_path();
  Json config = load_store(path);
  if (!token_store::remove_token(config, token)) {
    say("❌ Token not found");
    return 0;
  }
  token_store::save_config(path, config);
  say("✅ Token removed");
  return 0;
}

// The packaged service's settings file. Run as root, the token commands
// act as the service's user named there, so that they reach the store the
// service reads rather than root's own.
constexpr const char* kServiceSettings = "/etc/default/brenlo-server";

// KEY=VALUE lines of a shell settings file (one level of quotes removed);
// empty when there is no such file.
std::map<std::string, std::string> read_settings(const std::filesystem::path& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    settings[line.substr(start, eq - start)] = value;
  }
  return settings;
}

// Becomes the service's user when root runs a token command (or asks for
// help, or errs on the command line) on a machine with the packaged
// service; returns the task storage directory it names (or ""). With
// `tell`, says on standard error whose store the command works on.
std::string become_service_user(bool tell) {
  if (geteuid() != 0) return {};
  const auto settings = read_settings(kServiceSettings);
  const auto user_it = settings.find("BRENLO_SERVER_USER");
  if (user_it == settings.end() || user_it->second.empty()) return {};
  const std::string& user = user_it->second;
  const passwd* account = getpwnam(user.c_str());
  if (account == nullptr) {
    throw std::runtime_error("The service's user " + user + " (BRENLO_SERVER_USER in " + kServiceSettings +
                             ") does not exist");
  }
  const std::string home = account->pw_dir;
  if (initgroups(account->pw_name, account->pw_gid) != 0 || setgid(account->pw_gid) != 0 ||
      setuid(account->pw_uid) != 0) {
    throw std::runtime_error("Cannot act as the service's user " + user);
  }
  setenv("HOME", home.c_str(), 1);
  if (tell) {
    std::cerr << "ℹ️ As the service's user " << user << " (" << kServiceSettings << "): token store "
              << token_store::token_store_path().string() << "\n";
    std::cerr.flush();
  }
  const auto tasks_it = settings.find("BRENLO_SERVER_TASKS_DIR");
  return tasks_it == settings.end() ? std::string() : tasks_it->second;
}

std::string non_empty_path(const std::string& text) {
  return text.empty() ? std::string("the directory must not be empty") : std::string();
}

}  // namespace

// Words operators bring from other tools, and the command that does it here.
const CommandSynonyms kSynonyms = {{"start", "server"},  {"serve", "server"},        {"run", "server"},
                                   {"add", "token-add"}, {"tokens", "token-list"},   {"list", "token-list"},
                                   {"rm", "token-remove"}, {"remove", "token-remove"}, {"delete", "token-remove"}};

// An unknown command (also `help WORD`): named, with the nearest known one,
// then the usage text, as the parser's other usage errors show it.
int unknown_command(CLI::App& app, const std::string& word) {
  std::cout.flush();
  const std::string program = std::filesystem::path(app.get_name()).filename().string();
  app.clear();  // the help of the program, not of a command parsed
  std::cerr << unknown_command_message(program, word, command_names(app), kSynonyms) << "\n"
            << app.help() << std::flush;
  return 2;
}

int server_main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Brenlo Server CLI"};
  app.set_version_flag("--version", version_line("brenlo-server"), "Show the version and exit");
  app.require_subcommand(1);
  app.formatter(std::make_shared<HelpAllFormatter>());
  app.set_help_all_flag("--help-all", "Show the help of every command and exit");
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return std::string("Error: ") + e.what() + "\n\n" + failed->help();
  });

  // Given before the command it applies to every command; `server` takes it too.
  std::string tasks_option;
  const char* tasks_help = "Task storage directory (default: \"tasks\" beside the program)";
  app.add_option("--tasks-dir", tasks_option, tasks_help)->check(non_empty_path);

  // Given before the command or after it: the database of a service of
  // several servers, for the server and the token commands alike.
  std::string store_option;
  const char* store_help =
      "Keep tasks and tokens in this PostgreSQL database (a libpq connection string such as "
      "postgresql://brenlo@db/brenlo), shared by every server started with it and the same --tasks-dir; "
      "default: files in the task storage directory";
  app.add_option("--store", store_option, store_help);

  std::string host = "0.0.0.0";
  int port = 5000;
  auto* server_cmd = app.add_subcommand("server", "Start the HTTP service");
  server_cmd->add_option("--host", host, "Address to listen on")->capture_default_str();
  server_cmd->add_option("--port", port, "Port to listen on")->capture_default_str()->check(CLI::Range(1, 65535));
  server_cmd->add_option("--tasks-dir", tasks_option, tasks_help)->check(non_empty_path);
  server_cmd->add_option("--store", store_option, store_help);
  int runner_timeout = 60;
  server_cmd
      ->add_option("--runner-timeout", runner_timeout,
                   "Seconds without a heartbeat after which a runner's task ends as lost")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400 * 365));
  std::string max_task_time;
  server_cmd
      ->add_option("--max-task-time", max_task_time,
                   "The longest time limit a task may ask for, e.g. 2h (a larger one is refused at submission); a "
                   "task without one gets it, and so goes only to runners that understand time limits")
      ->check([](const std::string& text) {
        return parse_duration(text) ? std::string() : std::string("not a time such as 90s, 30m or 2h");
      });
  size_t max_connections = 0;
  server_cmd
      ->add_option("--max-connections", max_connections,
                   "Connections served at once; those beyond get \"Server busy\" (default: 20000, fewer when the "
                   "open-file limit is lower)")
      ->check(CLI::Range(size_t{1}, size_t{10000000}));
  size_t threads = 0;
  server_cmd->add_option("--threads", threads, "Event-loop threads of the HTTP front end (default: one per core)")
      ->check(CLI::Range(size_t{1}, size_t{1024}));
  std::string max_upload;
  server_cmd
      ->add_option("--max-upload", max_upload,
                   "The largest upload a submission may be, e.g. 2g (default 16g); clients are told it and refuse "
                   "a larger project before sending it")
      ->check([](const std::string& text) {
        return parse_byte_size(text) ? std::string() : std::string("not a size such as 512m or 2g");
      });
  bool quiet = false;
  server_cmd->add_flag("--quiet", quiet, "Leave out the request log (errors are still shown)");

  std::string token;
  auto* add_cmd = app.add_subcommand("token-add", "Add an accepted token");
  add_cmd->add_option("token", token, "The token")->required();
  add_cmd->add_option("--store", store_option, store_help);
  auto* list_cmd = app.add_subcommand("token-list", "List the accepted tokens");
  list_cmd->add_option("--store", store_option, store_help);
  auto* remove_cmd = app.add_subcommand("token-remove", "Remove an accepted token");
  remove_cmd->add_option("token", token, "The token")->required();
  remove_cmd->add_option("--store", store_option, store_help);
  auto* help_cmd = app.add_subcommand("help", "Show the help of the program or of one of its commands");
  std::string help_topic;
  help_cmd->add_option("command", help_topic, "The command whose help to show");

  // The task storage directory and the configuration directory are made at
  // every start, whatever the command line asks for (help and usage errors
  // too); the command line only says which task storage directory it is.
  std::filesystem::path tasks;
  auto prepare = [&] {
    try {
      tasks = tasks_option.empty() ? task_dir() : std::filesystem::absolute(tasks_option);
      prepare_directories(tasks);
      return true;
    } catch (const std::exception& e) {
      print_error_report(e.what());
      return false;
    }
  };

  // Root's token commands go to the packaged service's store (see above);
  // `server` run by root stays root's own.
  auto as_service_user = [&](bool tell) {
    try {
      const std::string service_tasks = become_service_user(tell);
      if (tasks_option.empty()) tasks_option = service_tasks;
      return true;
    } catch (const std::exception& e) {
      print_error_report(e.what());
      return false;
    }
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (!as_service_user(false) || !prepare()) return 1;
    if (e.get_exit_code() != 0)
      if (std::optional<std::string> word = unknown_command_word(app)) return unknown_command(app, *word);
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  if (help_cmd->parsed()) {
    if (!as_service_user(false) || !prepare()) return 1;
    const CLI::App* topic = &app;
    try {
      if (!help_topic.empty()) topic = app.get_subcommand(help_topic);
    } catch (const CLI::OptionNotFound&) {
      return unknown_command(app, help_topic);
    }
    // A parsed command line's help is its command's: forget the parse first.
    app.clear();
    std::cout << (topic == &app ? app.help() : topic->help(app.get_name())) << std::flush;
    return 0;
  }
  if (!server_cmd->parsed() && !as_service_user(true)) return 1;
  if (!prepare()) return 1;

  try {
    if (server_cmd->parsed())
      return serve(host, port, tasks, quiet, runner_timeout,
                   max_task_time.empty() ? std::nullopt : parse_duration(max_task_time), store_option,
                   max_connections, threads, max_upload.empty() ? std::nullopt : parse_byte_size(max_upload));
    if (add_cmd->parsed()) return token_add(token, store_option);
    if (list_cmd->parsed()) return token_list(store_option);
    if (remove_cmd->parsed()) return token_remove(token, store_option);
  } catch (const std::exception& e) {
    print_error_report(e.what());
    return 1;
  }
  return 2;
}

}  // namespace brenlo::server
