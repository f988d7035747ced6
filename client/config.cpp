/*
 * Turns the `login` and `config` commands into edits of one JSON object kept on disk. Both take
 * the file's path as an argument, so they work on whichever file the caller names. A `config` call
 * checks its Docker values, loads the object, edits it in memory and writes it back at most once,
 * at the end. An error thrown on the way therefore leaves the stored file as it was.
 */
#include "client/config.h"

#include "client/docker_values.h"
#include "client/task_needs.h"
#include "client/usage_error.h"
#include "common/protocol.h"
#include "common/task_record.h"
#include "common/text.h"

namespace brenlo::client {

namespace fs = std::filesystem;

fs::path config_path() { return ensure_config_dir() / "config.json"; }

Json load_config(const fs::path& path) {
  std::optional<Json> config = read_json_object_file(path);
  if (!config) throw UsageError(kNoConfig);
  return *config;
}

void save_config(const fs::path& path, const Json& config) { write_json_file(path, config); }

// Builds the object from nothing instead of loading the old one, so a repeated login drops earlier
// labels, time limit and resource settings, and works when no file exists yet.
void login_command(const fs::path& path, const std::string& token, const std::string& server, std::ostream& out) {
  Json config = Json::object();
  config[std::string(kKeyToken)] = token;
  config[std::string(kKeyServer)] = server;
  config[std::string(kKeyDockerImage)] = kClientDefaultImage;
  save_config(path, config);
  out << "✅ Configuration saved." << std::endl;
}

bool cancel_on_interrupt(const Json& config) {
  auto it = config.find(kCancelOnInterruptKey);
  // A value of another type, such as the string "true" in a hand-edited file, counts as false
  // instead of throwing.
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

std::string shown_config(const Json& config) {
  // The token is erased from a copy, because the caller's object may still be needed whole.
  Json shown = config;
  shown.erase(std::string(kKeyToken));
  return to_config_text(shown);
}

namespace {

// A resource value Docker would refuse is a usage error before anything
// changes (an empty one clears the setting).
void check_docker_values(const ConfigOptions& options) {
  // The entries hold references into `options`, so the table must not outlive this call.
  const struct {
    const char* option;
    const std::optional<std::string>& value;
    std::string (*problem)(std::string_view);
  } checked[] = {
      {"--ram", options.ram, &memory_problem},
      {"--cpu", options.cpu, &cpu_problem},
      {"--shm-size", options.shm_size, &memory_problem},
  };
  for (const auto& c : checked) {
    if (!c.value || c.value->empty()) continue;
    if (std::string problem = c.problem(*c.value); !problem.empty())
      throw UsageError(std::string(c.option) + " " + sanitize_utf8(*c.value) + ": " + problem);
  }
}

}  // namespace

void config_command(const fs::path& path, const ConfigOptions& options, std::ostream& out) {
  // Runs before the load, so a bad value is reported even when there is no configuration yet.
  check_docker_values(options);
  Json config = load_config(path);
  bool changed = false;
  // `changed` decides whether the file is written, `acted` whether the options hint is left out;
  // `--show` alone acts without changing.
  bool acted = options.show;

  if (options.docker && !options.docker->empty()) {
    config[std::string(kKeyDockerImage)] = *options.docker;
    out << "🐳 Docker-Image set: " << *options.docker << "\n";
    changed = acted = true;
  }
  if (options.install) {
    config[std::string(kKeyAutoInstall)] = *options.install;
    out << (*options.install ? "📦 Auto-Install active" : "🚫 Auto-Install deactive") << "\n";
    changed = acted = true;
  }
  if (options.cancel_on_interrupt) {
    config[kCancelOnInterruptKey] = *options.cancel_on_interrupt;
    out << (*options.cancel_on_interrupt ? "🛑 Cancel on interrupt active" : "▶️ Cancel on interrupt deactive") << "\n";
    changed = acted = true;
  }
  if (options.on) {
    Json labels = Json::array();
    std::string shown;
    for (const std::string& label : *options.on) {
      // Empty labels are skipped, so "", "a", "b" stores two labels and shows "a, b", while a lone
      // "" leaves none and removes the key.
      if (label.empty()) continue;
      if (std::string problem = label_problem(label); !problem.empty()) throw UsageError("--on " + label + ": " + problem);
      labels.push_back(label);
      shown += (shown.empty() ? "" : ", ") + label;
    }
    if (labels.empty()) {
      config.erase(kConfigOnKey);
      out << "🏷️ Runner labels cleared: runs go to any runner\n";
    } else {
      config[kConfigOnKey] = std::move(labels);
      out << "🏷️ Runs go to runners with: " << shown << "\n";
    }
    changed = acted = true;
  }
  if (options.timeout) {
    if (options.timeout->empty()) {
      config.erase(kConfigTimeoutKey);
      out << "⏱️ Time limit cleared\n";
    } else {
      if (!parse_duration(*options.timeout))
        throw UsageError("--timeout " + *options.timeout + ": not a time limit such as 90s, 30m or 2h");
      // The text is stored as typed; parsing it above only proves that it is a duration.
      config[kConfigTimeoutKey] = *options.timeout;
      out << "⏱️ Time limit set: " << *options.timeout << "\n";
    }
    changed = acted = true;
  }
  struct Resource {
    std::string_view key;
    const std::optional<std::string>& value;
    const char* message;
  };
  const Resource resources[] = {
      {kKeyGpu, options.gpu, "🎮 GPU set: "},
      {kKeyRam, options.ram, "🧠 RAM set: "},
      {kKeyCpu, options.cpu, "⚙️ CPU set: "},
      {kKeyShmSize, options.shm_size, "📂 Shared Memory set: "},
  };
  for (const Resource& r : resources) {
    if (!r.value) continue;
    config[std::string(r.key)] = *r.value;
    out << r.message << *r.value << "\n";
    changed = true;
    // An empty value is stored as "" and saved, but does not count as acting: `--gpu ""` alone
    // writes the file and still prints the hint.
    if (!r.value->empty()) acted = true;
  }

  out.flush();  // the confirmations stand even if writing fails
  if (changed) save_config(path, config);

  // Shows the object after this call's edits, and only once any save has succeeded.
  if (options.show) out << "⚙️ Active Config:\n" << shown_config(config) << "\n";
  if (!acted) out << kOptionsHint << "\n";
  out.flush();
}

}  // namespace brenlo::client
