// The task record: one accepted submission, as the server stores it in its
// "task.json" and hands it out as the `task` object of a /get_task reply,
// and as a runner reads it from that reply. Holds the record's JSON form in
// both directions and the values a task runs with when the record leaves
// them out. Plain data and pure functions; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_file.h"

namespace brenlo {

struct MemberSources;  // common/zip_assembly.h
struct MemberList;     // common/content_manifest.h

// The start file a runner uses when the record names none.
inline constexpr char kDefaultEntry[] = "main.py";
// The image that `login` configures and that a client submits when its
// configuration has no `docker_image` key.
inline constexpr char kClientDefaultImage[] = "python:3.11";
// The image a runner uses when the record's `docker_image` is absent or null.
inline constexpr char kRunnerDefaultImage[] = "python:3.11-slim";

// Absent optional fields are std::nullopt. The server always sets `entry`.
struct TaskRecord {
  std::string id;
  std::optional<std::string> entry;
  std::optional<std::string> docker_image;
  bool auto_install = false;
  std::optional<std::string> gpu;
  std::optional<std::string> ram;
  std::optional<std::string> cpu;
  std::optional<std::string> shm_size;
  // The needs a runner of the original protocol would silently drop: such a
  // task goes only to a runner that says it understands them.
  std::vector<std::string> arguments;  // the program's sys.argv[1:]
  // Set in the container; values are secrets: never in "task.json", never
  // printed. In the order given, names unique.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> labels;      // the runner's labels must include all of them
  std::optional<uint64_t> time_limit;   // seconds; the container is stopped then
  // Set on the runner's side only: the reply's `archive` (the URL of the
  // project archive) and the local file it was downloaded to. The server's
  // form derives `archive` from `id`.
  std::string archive;
  std::filesystem::path archive_file;
  // Or, for a project fetched by content, where its members' data lies
  // (common/zip_assembly.h): unpacked from there, no archive written.
  std::shared_ptr<const MemberSources> member_sources;
  // For a project downloaded whole although the server has its member list
  // (the cache lacked most of it): that list, naming each file's contents.
  std::shared_ptr<const MemberList> member_list;
  std::string work_group;  // the reply's "work_group", if any
  // The reply's "handout": the token of this hand-out of the task (the
  // server's store draws one for each; empty from a server that has none),
  // sent back with the runner's posts for the task ("Brenlo-Handout").
  std::string handout;
  double fetch_seconds = 0;  // how long the download of `archive_file` took
};

// The server's form: the `task` object of a /get_task reply, with `archive`
// naming the download path of the task's project archive. The stored
// "task.json" holds the same object.
Json task_to_json(const TaskRecord& task);

// The same with the environment, as the /get_task reply hands it to a
// runner that understands it; never stored or logged.
Json task_to_reply_json(const TaskRecord& task);

// Whether `name` can name a container's environment variable: a letter or
// "_", then letters, digits and "_".
bool is_env_name(std::string_view name);
// Empty when `label` can be a runner's label (letters, digits, ".", "_",
// "-"), else what is wrong.
std::string label_problem(std::string_view label);

// Whether the task needs something beyond the original record.
bool has_needs(const TaskRecord& task);

// Reads the server's form back (`archive` is not looked at); std::nullopt
// when a key is missing or of the wrong type, `entry` is empty or `id` is
// not a task identifier.
std::optional<TaskRecord> task_from_json(const Json& value);

// Reads the `task` object of a /get_task reply as a runner does. Absent and
// null values stay unset; a value of the wrong type throws
// std::runtime_error naming the key.
TaskRecord task_from_reply(const Json& task);

// The start file and the image a runner uses for the record.
std::string entry_of(const TaskRecord& task);
std::string image_of(const TaskRecord& task);

// A resource value counts only when present and non-empty.
inline bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace brenlo
