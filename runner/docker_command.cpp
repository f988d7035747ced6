/*
 * Builds the command line and environment text that start a task in a container. docker_command
 * lays down docker's options first, then the image, then the program, an order docker depends on.
 * Only the auto-install form passes through a shell, so only there are words quoted by shell_word.
 * The environment's values go through env_file_text, and the command merely names the file that
 * carries them.
 */
#include "runner/docker_command.h"

#include <stdexcept>

#include <unistd.h>

namespace brenlo::runner {

HostInfo this_host() {
  HostInfo host;
  host.uid = static_cast<unsigned>(::getuid());
  host.gid = static_cast<unsigned>(::getgid());
  return host;
}

// An empty word becomes '' so that it is not lost, and a quote inside closes, escapes and reopens
// the quoting: it's becomes 'it'\''s'.
std::string shell_word(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word) {
    bool literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    if (!literal) plain = false;
  }
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string env_file_text(const TaskRecord& task) {
  std::string text;
  for (const auto& [name, value] : task.environment) {
    if (!is_env_name(name)) throw std::runtime_error("the task's environment names a variable no container can take");
    // The length of 3 is given because the NUL would otherwise end the literal. A line break would
    // start another entry: A with the value 1, a newline and B=2 would also set B.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
      throw std::runtime_error("the value of " + name + " holds a line break or NUL, which a container cannot be given");
    for (const char* fixed : kRunnerSetVariables)
      if (name == fixed) throw std::runtime_error(name + " is set by the runner and cannot be changed");
    text += name + "=" + value + "\n";
  }
  return text;
}

std::vector<std::string> docker_command(const TaskRecord& task, const std::string& workdir, bool has_requirements,
                                        const HostInfo& host, const std::string& env_file) {
  std::string image = image_of(task);
  // docker would read such a name as one more option and take the next word as the image.
  if (!image.empty() && image.front() == '-')
    throw std::runtime_error("refusing a Docker image name that begins with \"-\"");

  std::vector<std::string> args = {"docker", "run", "--rm",
                                   "-v", workdir + ":/workspace",
                                   "-w", "/workspace",
                                   "-e", "PYTHONUTF8=1",
                                   "-e", "PYTHONDONTWRITEBYTECODE=1",
                                   "-e", "PYTHONUSERBASE=/workspace/.local"};
  if (!env_file.empty()) {
    args.push_back("--env-file");
    args.push_back(env_file);
  }
  if (!host.windows) {
    // Files the program makes in the mounted directory then belong to the runner's user, who can
    // read and delete them.
    args.push_back("--user");
    args.push_back(std::to_string(host.uid) + ":" + std::to_string(host.gid));
  }
  auto limit = [&](const char* option, const std::optional<std::string>& value) {
    if (!is_set(value)) return;
    args.push_back(option);
    args.push_back(*value);
  };
  limit("--cpus", task.cpu);
  limit("--memory", task.ram);
  limit("--shm-size", task.shm_size);
  limit("--gpus", task.gpu);
  args.push_back(image);

  std::string start_file = "/workspace/" + entry_of(task);
  if (task.auto_install && has_requirements) {
    args.push_back("sh");
    args.push_back("-c");
    // With && a failed pip install keeps the program from starting, and its status becomes that of
    // the container.
    std::string command = "pip install -r /workspace/requirements.txt && python -u " + shell_word(start_file);
    for (const std::string& argument : task.arguments) command += " " + shell_word(argument);
    args.push_back(command);
  } else {
    args.push_back("python");
    args.push_back("-u");
    args.push_back(start_file);
    args.insert(args.end(), task.arguments.begin(), task.arguments.end());
  }
  return args;
}

}  // namespace brenlo::runner
