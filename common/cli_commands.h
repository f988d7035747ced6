// The commands of a CLI11 command line, for the programs that have them
// (the client and the server; both link CLI11): the names it knows, the
// word a command line that named none of them gave in the command's place,
// and the layout of --help-all, from which the man pages are made. Header
// only, so that the shared core itself does not link the parser. Called
// from the program's main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brenlo {

inline std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(command->get_name());
  return names;
}

// After a failed parse: the first word left over at the top level when no
// command was recognised (options and their values are not words).
inline std::optional<std::string> unknown_command_word(const CLI::App& app) {
  if (!app.get_subcommands().empty()) return std::nullopt;
  for (const std::string& word : app.remaining())
    if (!word.starts_with("-")) return word;
  return std::nullopt;
}

// --help-all: the list of commands as --help shows it, then each command
// as a block of its own, which help2man makes a sub-section of the page:
//   brenlo run [OPTIONS] file:
//     Submit the project, stream its output live and fetch the new files
//
//     file TEXT REQUIRED          specify your main file (main.py/main.c etc.)
//     -e,--env TEXT ...           Set a variable in the container: ...
// Set it on the program's App before adding the commands (they take it over).
class HelpAllFormatter : public CLI::Formatter {
 public:
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    if (mode != CLI::AppFormatMode::All) return CLI::Formatter::make_subcommands(app, mode);
    std::string text = CLI::Formatter::make_subcommands(app, CLI::AppFormatMode::Normal);
    for (const CLI::App* command : app->get_subcommands({})) text += "\n" + make_expanded(command);
    return text;
  }

  std::string make_expanded(const CLI::App* command) const override {
    std::string name = command->get_name();
    for (const CLI::App* parent = command->get_parent(); parent != nullptr; parent = parent->get_parent())
      name = parent->get_name() + " " + name;
    std::string usage = make_usage(command, name);  // "Usage: NAME [OPTIONS] ...\n"
    usage = usage.substr(usage.find(": ") + 2);
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    std::string text = usage + ":\n  " + command->get_description() + "\n";
    std::string options;
    for (const CLI::Option* option : command->get_options()) {
      if (option == command->get_help_ptr() || option == command->get_help_all_ptr()) continue;
      options += make_option(option, option->get_positional());
    }
    if (!options.empty()) text += "\n" + options;
    std::string footer = command->get_footer();
    while (!footer.empty() && footer.back() == '\n') footer.pop_back();
    if (!footer.empty()) text += "\n  " + footer + "\n";
    return text;
  }
};

}  // namespace brenlo
