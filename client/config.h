// The client's configuration file "~/.tarnwick/config.json" (server
// address, token, image, auto-install and resource settings, whether an
// interrupted run cancels its task) and the two
// commands that write it, `login` and `config`.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json_file.h"

namespace brenlo::client {

// "~/.tarnwick/config.json"; the directory is created when missing.
std::filesystem::path config_path();

// Reads the whole file. A missing file is a UsageError telling the user to
// log in; a file that cannot be read or holds no JSON object throws
// std::runtime_error naming the file, never its contents.
Json load_config(const std::filesystem::path& path);

// Replaces the whole file atomically, mode 0600.
void save_config(const std::filesystem::path& path, const Json& config);

// The settings of one `config` call; an empty optional was not given.
struct ConfigOptions {
  std::optional<std::string> docker{};
  std::optional<bool> install{};
  std::optional<std::string> gpu{};
  std::optional<std::string> ram{};
  std::optional<std::string> cpu{};
  std::optional<std::string> shm_size{};
  std::optional<bool> cancel_on_interrupt{};
  std::optional<std::vector<std::string>> on{};  // labels; [""] clears them
  std::optional<std::string> timeout{};         // "" clears it
  bool show = false;
};

// Starts a new configuration with token, server and the default image.
void login_command(const std::filesystem::path& path, const std::string& token, const std::string& server,
                   std::ostream& out);

// Applies `options` to the stored configuration, writes it once when
// something changed, and shows it or the options hint as asked.
void config_command(const std::filesystem::path& path, const ConfigOptions& options, std::ostream& out);

// Whether an interrupted `run` cancels its task: the `cancel_on_interrupt`
// key, false when absent.
bool cancel_on_interrupt(const Json& config);
inline constexpr char kCancelOnInterruptKey[] = "cancel_on_interrupt";

// The configuration as `config --show` prints it: the file's form, no token.
std::string shown_config(const Json& config);

inline constexpr char kNoConfig[] = "No Config found. Please use `brenlo login` first.";
inline constexpr char kOptionsHint[] =
    "ℹ️ Options: --docker IMAGE | --install/--noinstall | --gpu OPT | --ram OPT | --cpu OPT | --shm-size OPT | "
    "--show";

}  // namespace brenlo::client
