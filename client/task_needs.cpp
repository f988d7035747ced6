/*
 * Settings from the command line and the configuration pass through one set of checks into a
 * TaskNeeds, which need_fields encodes as form fields and needs_text names in words. gather_needs
 * reads the env files first and the -e settings after them, both through add_variable, so a later
 * setting replaces an earlier one of the same name. Labels and the time limit come from the
 * command line when given there, otherwise from the configuration. A failed check throws out of
 * gather_needs, so its caller never receives half-gathered needs.
 */
#include "client/task_needs.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "client/usage_error.h"
#include "common/protocol.h"
#include "common/task_record.h"

namespace brenlo::client {

namespace {

// The variables every container gets from the runner.
constexpr std::string_view kRunnerSet[] = {"PYTHONUTF8", "PYTHONDONTWRITEBYTECODE", "PYTHONUSERBASE"};

// `where` tells the source of the setting and begins each message; the messages quote the name but
// leave the value out.
void add_variable(TaskNeeds& needs, const std::string& name, const std::string& value, const std::string& where) {
  if (!is_env_name(name))
    throw UsageError(where + ": \"" + name + "\" cannot name an environment variable (letters, digits and \"_\", "
                     "not starting with a digit)");
  for (std::string_view fixed : kRunnerSet)
    if (name == fixed) throw UsageError(where + ": " + name + " is set by the runner and cannot be changed");
  // The length 3 is given because the set itself holds a NUL, at which a string_view made from the
  // bare literal would end.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    throw UsageError(where + ": the value of " + name + " holds a line break or NUL, which a container cannot take");
  for (auto& [known, old] : needs.environment) {
    if (known == name) {
      // The variable keeps its first place: A=1, B=2, then A=3 gives A=3, B=2.
      old = value;  // the later setting wins
      return;
    }
  }
  needs.environment.emplace_back(name, value);
}

void read_env_file(TaskNeeds& needs, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("--env-file " + file.string() + ": cannot be read");
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    // getline leaves the \r of a CRLF line end, which add_variable would refuse as a line break.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    // Skipped lines still raise `number`, so a message gives the line's true place in the file.
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t eq = line.find('=', start);
    const std::string where = "--env-file " + file.string() + " line " + std::to_string(number);
    if (eq == std::string::npos) throw UsageError(where + ": not NAME=VALUE");
    // The first "=" splits the line and the value stays as written, quotes and trailing blanks
    // included: "  A=b=c" has start 2 and eq 3, giving the name A and the value "b=c".
    add_variable(needs, line.substr(start, eq - start), line.substr(eq + 1), where);
  }
}

Json text_array(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const std::string& v : values) out.push_back(v);
  return out;
}

}  // namespace

TaskNeeds gather_needs(const NeedOptions& options, const Json& config,
                       const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  TaskNeeds needs;
  needs.arguments = options.arguments;
  for (const std::filesystem::path& file : options.env_files) read_env_file(needs, file);
  for (const std::string& setting : options.env) {
    const size_t eq = setting.find('=');
    if (eq != std::string::npos) {
      add_variable(needs, setting.substr(0, eq), setting.substr(eq + 1), "-e");
      continue;
    }
    // A malformed name is not looked up; it goes on with an empty value to add_variable, which
    // throws the message about names. A variable that is set but empty passes as empty.
    std::optional<std::string> value = is_env_name(setting) ? lookup(setting) : std::nullopt;
    if (is_env_name(setting) && !value) throw UsageError("-e " + setting + ": " + setting + " is not set in your environment");
    add_variable(needs, setting, value.value_or(""), "-e");
  }

  std::vector<std::string> labels;
  if (options.on) {
    // Labels given for this run replace the configured ones; the two lists are not merged.
    labels = *options.on;
  } else if (auto it = config.find(kConfigOnKey); it != config.end() && it->is_array()) {
    for (const Json& label : *it)
      if (label.is_string()) labels.push_back(label.get<std::string>());
  }
  for (const std::string& label : labels) {
    if (label.empty() && options.on) continue;  // `--on ""`: no labels for this run
    if (std::string problem = label_problem(label); !problem.empty()) throw UsageError("--on " + label + ": " + problem);
    if (std::find(needs.labels.begin(), needs.labels.end(), label) == needs.labels.end()) needs.labels.push_back(label);
  }

  std::optional<std::string> timeout = options.timeout;
  if (!timeout) {
    if (auto it = config.find(kConfigTimeoutKey); it != config.end() && it->is_string()) timeout = it->get<std::string>();
  }
  // An empty text means no limit, so an empty --timeout also switches off the configured one.
  if (timeout && !timeout->empty()) {
    needs.time_limit = parse_duration(*timeout);
    if (!needs.time_limit)
      throw UsageError("--timeout " + *timeout + ": not a time limit such as 90s, 30m or 2h");
  }
  return needs;
}

std::vector<FormField> need_fields(const TaskNeeds& needs) {
  std::vector<FormField> fields;
  if (!needs.arguments.empty()) fields.push_back({std::string(kKeyArguments), text_array(needs.arguments).dump()});
  if (!needs.environment.empty()) {
    Json env = Json::object();
    for (const auto& [name, value] : needs.environment) env[name] = value;
    fields.push_back({std::string(kKeyEnvironment), env.dump()});
  }
  if (!needs.labels.empty()) fields.push_back({std::string(kKeyLabels), text_array(needs.labels).dump()});
  // Presence decides, not the number, so a limit of 0 would still be sent.
  if (needs.time_limit) fields.push_back({std::string(kKeyTimeLimit), std::to_string(*needs.time_limit)});
  return fields;
}

std::string needs_text(const TaskNeeds& needs) {
  std::string text;
  auto add = [&](bool has, const char* what) {
    if (has) text += (text.empty() ? "" : ", ") + std::string(what);
  };
  add(!needs.labels.empty(), "runner labels (--on)");
  add(!needs.arguments.empty(), "program arguments");
  add(!needs.environment.empty(), "environment variables");
  add(needs.time_limit.has_value(), "time limits");
  return text;
}

}  // namespace brenlo::client
