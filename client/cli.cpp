/*
 * Turns the command line into a call of one command function and its outcome into an exit status.
 * client_main sets up the cancel signals and calls run_cli, which binds the options to local
 * variables, splits off what follows `--`, parses the rest and dispatches on the chosen
 * subcommand. Failures travel as exceptions: run_cli reports usage errors, lost streams and
 * ordinary errors, and client_main handles cancellations. Usage errors end with 2, other failures
 * caught here with 1, and the commands that return a status of their own pass it through.
 */
#include "client/cli.h"

#include <signal.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "client/check_command.h"
#include "client/config.h"
#include "client/run_command.h"
#include "client/task_commands.h"
#include "client/task_needs.h"
#include "client/usage_error.h"
#include "common/banner.h"
#include "common/cancellation.h"
#include "common/cli_commands.h"
#include "common/command_names.h"
#include "common/error_report.h"

namespace brenlo::client {

namespace {

// Reports a usage error the way the command-line parser reports its own.
int usage_error(const CLI::App& app, const std::string& message) {
  // Standard output is flushed first, so that what the command has printed stands before the
  // message on standard error.
  std::cout.flush();
  // Called on the subcommand's parser, so that the message comes in the parser's own form for that
  // command. The status is fixed at 2 below, whatever exit returns.
  app.exit(CLI::Error("UsageError", message, 2));
  return 2;
}

// For failures that are not the command line's fault: status 1, as against 2 for wrong usage.
int error_exit(const std::string& message) {
  print_error_report(message);
  return 1;
}

// A cancelled command: its temporary files went while the stack unwound.
// Interrupted by the user: a short notice; a reader that went away
// (SIGPIPE): nothing more to say.
int aborted(const Cancelled& cancellation) {
  std::cout.flush();
  if (cancellation.signal_number != SIGPIPE) std::cerr << "Aborted." << std::endl;
  return 1;
}

void follow_again_hint(const std::string& task_id) {
  // Goes to standard error, so that it does not mix with the task's output when that is redirected
  // to a file.
  std::cerr << "ℹ️ Follow the task again with: brenlo attach " << task_id << std::endl;
}

// A followed task interrupted: the notice, and how to follow it again.
int aborted(const TaskInterrupted& interrupted) {
  // The overload for Cancelled prints the notice and gives the status. The hint is left out after
  // SIGPIPE for the same reason as the notice.
  const int status = aborted(interrupted.cancellation);
  if (interrupted.cancellation.signal_number != SIGPIPE) follow_again_hint(interrupted.task_id);
  return status;
}

// A followed task whose server stayed away: the error, and how to follow
// the task again once the server is back.
int lost(const StreamLost& e) {
  std::cout.flush();
  print_error_report(e.what());
  follow_again_hint(e.task_id);
  return 1;
}

// Words users bring from other tools, and the command that does it here.
const CommandSynonyms kSynonyms = {
    {"logs", "attach"},  {"follow", "attach"}, {"tail", "attach"}, {"ps", "status"},    {"ls", "status"},
    {"list", "status"},  {"show", "status"},   {"kill", "cancel"},   {"stop", "cancel"},  {"rm", "cancel"},
    {"abort", "cancel"}, {"submit", "run"},    {"exec", "run"},      {"start", "run"},    {"auth", "login"},
    {"set", "config"},   {"doctor", "check"},  {"ping", "check"},    {"workers", "runners"}};

// An unknown command (a word left over where a command belongs, `help
// WORD` too): named, with the nearest known one, as a usage error.
int unknown_command(const CLI::App& app, const std::string& word) {
  std::cout.flush();
  std::cerr << unknown_command_message(app.get_name(), word, command_names(app), kSynonyms) << std::flush;
  return 2;
}

int run_cli(int argc, char** argv) {
  // The configuration directory is made at every start, whatever the
  // command; a failure matters only to a command that goes on to use it.
  std::optional<std::filesystem::path> path;
  // The message is kept until the dispatch, so that --version, --help and `help` work without a
  // usable configuration directory.
  std::string config_dir_error;
  try {
    path = config_path();
  } catch (const std::exception& e) {
    config_dir_error = e.what();
  }

  CLI::App app("Brenlo Client CLI", "brenlo");
  app.set_version_flag("--version", version_line("brenlo"), "Show the version and exit");
  // Exactly one subcommand: the dispatch below takes the first parsed one and relies on its being
  // there.
  app.require_subcommand(1);
  app.formatter(std::make_shared<HelpAllFormatter>());
  app.set_help_all_flag("--help-all", "Show the help of every command and exit");

  CLI::App* login = app.add_subcommand("login", "Save your token and the server address");
  // The parser keeps references to these variables and fills them during parse, so they, like the
  // other option variables here, have to live until the command has run.
  std::string token, server;
  login->add_option("--token", token, "Auth-Token vom Server")->required();
  login->add_option("--server", server, "Server-URL, z.B. http://127.0.0.1:5000")->required();

  CLI::App* config =
      app.add_subcommand("config", "Set the Docker image and resource limits, switch auto-install, or show the config");
  std::string docker, gpu, ram, cpu, shm_size;
  bool install = false;
  bool show = false;
  CLI::Option* docker_opt = config->add_option("--docker", docker, "Set Docker Image");
  // The "!" makes --noinstall the negative form of the same flag. `install` is false both after
  // --noinstall and when neither was given, so the dispatch looks at the option's count to tell
  // the two apart.
  CLI::Option* install_opt = config->add_flag("--install,!--noinstall", install, "Auto-install requirements.txt");
  CLI::Option* gpu_opt = config->add_option("--gpu", gpu, "Set GPU option, e.g. 'all' or 'device=0'");
  CLI::Option* ram_opt = config->add_option("--ram", ram, "Set RAM limit, e.g. '8g'");
  CLI::Option* cpu_opt = config->add_option("--cpu", cpu, "Set CPU limit, e.g. '4'");
  CLI::Option* shm_opt = config->add_option("--shm-size", shm_size, "Set shared memory size, e.g. '2g'");
  bool cancel_on_interrupt = false;
  CLI::Option* cancel_opt = config->add_flag("--cancel-on-interrupt,!--no-cancel-on-interrupt", cancel_on_interrupt,
                                             "Cancel the task when `run` is interrupted (Ctrl-C)");
  std::vector<std::string> config_on;
  // Each --on takes one value; the option is repeated for more. The empty label is a value as
  // well, which is why count() and not the content tells whether it was given.
  CLI::Option* config_on_opt = config->add_option(
      "--on", config_on, "Run on runners with this label by default; repeatable; --on \"\" for any runner")
      ->allow_extra_args(false);
  std::string config_timeout;
  CLI::Option* config_timeout_opt = config->add_option(
      "--timeout", config_timeout, "Default time limit of a run, e.g. 30m or 2h; --timeout \"\" for none");
  config->add_flag("--show", show, "Show current config");

  CLI::App* run = app.add_subcommand("run", "Submit the project, stream its output live and fetch the new files");
  std::string start_file;
  run->add_option("file", start_file, "specify your main file (main.py/main.c etc.)")->required();
  NeedOptions needs;
  std::vector<std::string> on;
  std::string timeout;
  std::vector<std::string> env_files;
  // One value per occurrence, so that a word following it, such as the start file, is not taken
  // for another variable.
  run->add_option("-e,--env", needs.env,
                  "Set a variable in the container: NAME=VALUE, or NAME for its value here; repeatable. Values "
                  "are never shown or logged")
      ->allow_extra_args(false);
  run->add_option("--env-file", env_files, "Set the variables of a file of NAME=VALUE lines (# comments); repeatable")
      ->allow_extra_args(false);
  CLI::Option* run_on_opt =
      run->add_option("--on", on, "Run only on a runner with this label; repeatable (default: config --on)")
          ->allow_extra_args(false);
  CLI::Option* run_timeout_opt =
      run->add_option("--timeout", timeout, "Stop the program after this long, e.g. 90s, 30m, 2h (default: config "
                                            "--timeout)");
  run->footer("Arguments after -- go to the program unchanged: brenlo run main.py -- --epochs 3 \"my data.csv\"\n");
  bool confirmed = false;
  run->add_flag("--yes", confirmed, "Send the project even from /, a system directory or a home directory");
  bool list_files = false;
  run->add_flag("--list-files", list_files,
                "Print the files that would be sent (after the built-in rules and .brenloignore) with their "
                "total size, and send nothing");

  CLI::App* attach = app.add_subcommand("attach", "Follow a submitted task's output again and fetch its files");
  // Shared by `attach` and `cancel`: a command line has one subcommand, so at most one of them
  // fills it.
  std::string task_id;
  bool no_files = false;
  attach->add_option("task_id", task_id, "The task's identifier")->required();
  attach->add_flag("--no-files", no_files, "Leave the output files on the server");

  CLI::App* cancel = app.add_subcommand("cancel", "Stop a submitted task");
  cancel->add_option("task_id", task_id, "The task's identifier")->required();

  CLI::App* status = app.add_subcommand("status", "List your tasks, or show one task, with their state");
  StatusOptions status_options;
  std::string status_id;
  CLI::Option* status_id_opt =
      status->add_option("task_id", status_id, "The task's identifier (default: list your tasks)");
  status->add_flag("--all", status_options.all, "List every task, not only the newest 20");
  status->add_flag("--json", status_options.json, "Print JSON for scripts");

  // Everything after the first "--" of a `run` goes to the program as it is.
  int parsed = argc;
  // Has to run before the parse, which gets just the part in front of the `--`. In `brenlo run
  // main.py -- --epochs 3`, argc is 6 and the `--` stands at 3: the parser sees the first three
  // words, and the program gets "--epochs" and "3".
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--") continue;
    bool after_run = false;
    // Without a "run" in front of it the `--` is left to the parser, which gives it its usual
    // meaning.
    for (int j = 1; j < i; ++j) after_run = after_run || std::string_view(argv[j]) == "run";
    if (after_run) {
      parsed = i;
      needs.arguments.assign(argv + i + 1, argv + argc);
    }
    // The first `--` decides; a later one belongs to the program's own arguments.
    break;
  }
  CLI::App* runners = app.add_subcommand("runners", "List the runners seen in the last minute: name, busy or idle, labels");
  bool runners_json = false;
  runners->add_flag("--json", runners_json, "Print JSON for scripts");

  CLI::App* check = app.add_subcommand(
      "check", "Check the setup: whether the server answers and accepts your token, runners, the default image");
  CLI::App* help = app.add_subcommand("help", "Show the help of brenlo or of one of its commands");
  std::string help_topic;
  help->add_option("command", help_topic, "The command whose help to show");

  try {
    app.parse(parsed, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive as exceptions too, with exit code 0, and must not be searched
    // for an unknown command.
    if (e.get_exit_code() != 0)
      if (std::optional<std::string> word = unknown_command_word(app)) return unknown_command(app, *word);
    // exit prints the help, the version or the error. The parser has many nonzero codes of its
    // own; they all become 2, the status of a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  CLI::App* command = app.get_subcommands().front();
  // Handled before the check of `path`, so that help does not need the configuration directory.
  if (command == help) {
    const CLI::App* topic = &app;
    try {
      // get_subcommand throws for a name it does not know, which the handler below turns into the
      // same message as a mistyped command. Without a topic the help of the whole program is
      // shown.
      if (!help_topic.empty()) topic = app.get_subcommand(help_topic);
    } catch (const CLI::OptionNotFound&) {
      return unknown_command(app, help_topic);
    }
    // A parsed command line's help is its command's: forget the parse first.
    app.clear();
    std::cout << (topic == &app ? app.help() : topic->help(app.get_name())) << std::flush;
    return 0;
  }
  try {
    // No path means that config_path failed at the start. From here on every command uses the
    // configuration, so the message kept then is reported now.
    if (!path) return error_exit(config_dir_error);
    if (command == login) {
      login_command(*path, token, server, std::cout);
      return 0;
    }
    if (command == config) {
      ConfigOptions options;
      // Keeps "not given" apart from "given but empty": `--timeout ""` yields an empty string,
      // which clears the default, while no --timeout yields nullopt.
      auto given = [](const CLI::Option* opt, const std::string& value) {
        return opt->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
      };
      options.docker = given(docker_opt, docker);
      // Set just when one of the two forms was given, so that a plain `config --show` does not
      // carry a value for it.
      if (install_opt->count() > 0) options.install = install;
      options.gpu = given(gpu_opt, gpu);
      options.ram = given(ram_opt, ram);
      options.cpu = given(cpu_opt, cpu);
      options.shm_size = given(shm_opt, shm_size);
      if (cancel_opt->count() > 0) options.cancel_on_interrupt = cancel_on_interrupt;
      if (config_on_opt->count() > 0) options.on = config_on;
      if (config_timeout_opt->count() > 0) options.timeout = config_timeout;
      options.show = show;
      config_command(*path, options, std::cout);
      return 0;
    }
    if (command == attach) return attach_command(task_id, no_files, *path, std::cout);
    if (command == runners) return runners_command(runners_json, *path, std::cout);
    if (command == check) return check_command(*path, std::cout);
    if (command == cancel) return cancel_command(task_id, *path, std::cout);
    if (command == status) {
      // Stays unset without an identifier, which asks for the list instead of one task.
      if (status_id_opt->count() > 0) status_options.task_id = status_id;
      return status_command(status_options, *path, std::cout);
    }
    // The other subcommands have returned above, so from here on the command is `run`. Listing
    // comes first and returns, before anything is put together for a submission.
    if (list_files) {
      list_files_command(start_file, std::cout);
      return 0;
    }
    // Left unset when the option is absent, so that the label and the time limit from the
    // configuration can apply.
    if (run_on_opt->count() > 0) needs.on = on;
    if (run_timeout_opt->count() > 0) needs.timeout = timeout;
    needs.env_files.assign(env_files.begin(), env_files.end());
    return run_command(start_file, *path, std::cout, needs, confirmed);
  } catch (const UsageError& e) {
    // Passes the subcommand and not the whole program, so that the report refers to the command
    // the user typed.
    return usage_error(*command, e.what());
  } catch (const StreamLost& e) {
    // The special handlers have to stay ahead of the one for std::exception, which would otherwise
    // take whatever derives from it, and the hint on following the task again would be lost.
    return lost(e);
  } catch (const std::exception& e) {
    return error_exit(e.what());
  }
}

}  // namespace

int client_main(int argc, char** argv) {
  // Ctrl-C, SIGTERM and a closed output (SIGPIPE) end every command with
  // status 1, from whatever it was waiting for.
  try {
    // Installed before run_cli, so that a signal during the set-up or the parse is already treated
    // as a cancellation.
    install_cancel_signals({SIGINT, SIGTERM, SIGPIPE});
    int status = run_cli(argc, argv);
    throw_if_cancelled();  // a signal after the last wait still ends the command so
    return status;
  } catch (const TaskInterrupted& interrupted) {
    // This exception knows its task and so brings the hint on how to follow it again; a plain
    // Cancelled below gets just the notice.
    return aborted(interrupted);
  } catch (const Cancelled& cancellation) {
    return aborted(cancellation);
  } catch (const std::exception& e) {
    // Takes what is thrown outside the dispatch, for instance while the options are declared or
    // the help is built.
    return error_exit(e.what());
  }
}

}  // namespace brenlo::client
