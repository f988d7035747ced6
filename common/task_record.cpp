/*
 * Converts a TaskRecord to and from JSON, with the checks and defaults that go with it. Writing
 * starts in task_to_json, which leaves the environment out; task_to_reply_json calls it and adds
 * the environment. Reading has two degrees of strictness: task_from_json returns std::nullopt when
 * a required member is missing or wrong, while task_from_reply accepts absent and null values and
 * throws on a wrong type. Both readers use the same helpers for arguments, labels, time limit and
 * environment, so these follow one set of rules.
 */
#include "common/task_record.h"

#include <stdexcept>
#include <utility>

#include "common/json_member.h"
#include "common/protocol.h"
#include "common/text.h"

namespace brenlo {

namespace {

// An unset value is written as an explicit null, so the key is still there when has_text_or_null
// looks for it on the way back.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A member of the server's form that must be present, as text or null.
bool has_text_or_null(const Json& object, std::string_view key) {
  return object.contains(std::string(key)) && is_optional_text(object, key);
}

// A member that a reply may leave out; throws when it is of another type.
std::optional<std::string> reply_text(const Json& task, std::string_view key) {
  if (!is_optional_text(task, key)) throw std::runtime_error("the task's \"" + std::string(key) + "\" is not text");
  return string_member(task, key);
}

// The members of the server's form that hold text or null.
using OptionalText = std::optional<std::string> TaskRecord::*;
// Each key is paired with a pointer to the member it fills, so one loop in task_from_json can both
// check and store these fields.
const std::pair<std::string_view, OptionalText> kOptionalFields[] = {
    {kKeyDockerImage, &TaskRecord::docker_image}, {kKeyGpu, &TaskRecord::gpu},
    {kKeyRam, &TaskRecord::ram},                  {kKeyCpu, &TaskRecord::cpu},
    {kKeyShmSize, &TaskRecord::shm_size},
};

Json text_array(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const std::string& v : values) out.push_back(v);
  return out;
}

// An optional array of text; false when present and of another form.
bool read_text_array(const Json& object, std::string_view key, std::vector<std::string>& into) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& v : *it) {
    if (!v.is_string()) return false;
    // Elements are appended as they are checked, so a false result can leave earlier ones in
    // `into`. Both readers abandon their record in that case.
    into.push_back(v.get<std::string>());
  }
  return true;
}

// An absent or null environment counts as none and succeeds. Anything but an object, or a value in
// it that is not text, gives false, and entries read before that stay in `into`.
bool read_environment(const Json& object, std::vector<std::pair<std::string, std::string>>& into) {
  auto it = object.find(std::string(kKeyEnvironment));
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (auto member = it->begin(); member != it->end(); ++member) {
    if (!member.value().is_string()) return false;
    into.emplace_back(member.key(), member.value().get<std::string>());
  }
  return true;
}

bool read_time_limit(const Json& object, std::optional<uint64_t>& into) {
  auto it = object.find(std::string(kKeyTimeLimit));
  if (it == object.end() || it->is_null()) return true;
  // Zero is refused, so "no limit" is said by leaving the key out or null. Parsed from text, 3600
  // is stored, while 0, -5, 1.5 and "60" in quotes give false.
  if (!it->is_number_unsigned() || it->get<uint64_t>() == 0) return false;
  into = it->get<uint64_t>();
  return true;
}

// The needs other than the environment, as keys present only when set.
void add_needs(Json& out, const TaskRecord& task) {
  // The readers take a missing key as empty or unset, so nothing is lost by leaving it out.
  if (!task.arguments.empty()) out[std::string(kKeyArguments)] = text_array(task.arguments);
  if (!task.labels.empty()) out[std::string(kKeyLabels)] = text_array(task.labels);
  if (task.time_limit) out[std::string(kKeyTimeLimit)] = *task.time_limit;
}

}  // namespace

bool is_env_name(std::string_view name) {
  // The loop lets digits through, so a leading one has to be refused here: "A1" passes and "1A"
  // does not.
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string label_problem(std::string_view label) {
  if (label.empty()) return "a label must not be empty";
  for (char c : label) {
    // The ranges are plain ASCII and do not depend on the locale: "big-mem" passes, "big mem"
    // fails at the space.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return "a label holds only letters, digits, \".\", \"_\" and \"-\"";
  }
  return "";
}

// The environment counts here although task_to_json does not write it. A record whose only need is
// its environment therefore answers false once it has gone through that form.
bool has_needs(const TaskRecord& task) {
  return !task.arguments.empty() || !task.environment.empty() || !task.labels.empty() || task.time_limit.has_value();
}

Json task_to_reply_json(const TaskRecord& task) {
  Json out = task_to_json(task);
  if (!task.environment.empty()) {
    Json env = Json::object();
    // Values are assigned by name, so if a name came twice the later value would win.
    for (const auto& [name, value] : task.environment) env[name] = value;
    out[std::string(kKeyEnvironment)] = std::move(env);
  }
  return out;
}

Json task_to_json(const TaskRecord& task) {
  Json out = Json::object();
  out[std::string(kKeyId)] = task.id;
  out[std::string(kKeyEntry)] = optional_text(task.entry);
  out[std::string(kKeyDockerImage)] = optional_text(task.docker_image);
  out[std::string(kKeyAutoInstall)] = task.auto_install;
  out[std::string(kKeyGpu)] = optional_text(task.gpu);
  out[std::string(kKeyRam)] = optional_text(task.ram);
  out[std::string(kKeyCpu)] = optional_text(task.cpu);
  out[std::string(kKeyShmSize)] = optional_text(task.shm_size);
  out[std::string(kKeyArchive)] = std::string(kDownloadPath) + "/" + task.id;
  add_needs(out, task);
  return out;
}

std::optional<TaskRecord> task_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  TaskRecord task;
  std::optional<std::string> id = string_member(value, kKeyId);
  std::optional<std::string> entry = string_member(value, kKeyEntry);
  auto auto_install = value.find(std::string(kKeyAutoInstall));
  if (!id || !is_task_id(*id)) return std::nullopt;
  if (!entry || entry->empty()) return std::nullopt;
  if (auto_install == value.end() || !auto_install->is_boolean()) return std::nullopt;
  task.id = *id;
  task.entry = *entry;
  task.auto_install = auto_install->get<bool>();
  for (const auto& [key, field] : kOptionalFields) {
    // The key must be present even when it has no value: a `gpu` of null leaves the field unset,
    // but no `gpu` at all rejects the record. task_to_json writes each of these keys, so its
    // output meets this.
    if (!has_text_or_null(value, key)) return std::nullopt;
    task.*field = string_member(value, key);
  }
  if (!read_text_array(value, kKeyArguments, task.arguments) || !read_text_array(value, kKeyLabels, task.labels) ||
      !read_time_limit(value, task.time_limit) || !read_environment(value, task.environment))
    return std::nullopt;
  return task;
}

TaskRecord task_from_reply(const Json& task) {
  if (!task.is_object()) throw std::runtime_error("the task is not a JSON object");
  TaskRecord record;
  // `id` and `archive` are plain strings in the record, so an absent or null value becomes empty
  // text and not an error.
  record.id = reply_text(task, kKeyId).value_or("");
  record.entry = reply_text(task, kKeyEntry);
  record.docker_image = reply_text(task, kKeyDockerImage);
  auto install = task.find(std::string(kKeyAutoInstall));
  // Absent or null keeps the record's default of false; the text "true" in quotes is a wrong type
  // and throws.
  if (install != task.end() && !install->is_null()) {
    if (!install->is_boolean()) throw std::runtime_error("the task's \"auto_install\" is not true or false");
    record.auto_install = install->get<bool>();
  }
  record.gpu = reply_text(task, kKeyGpu);
  record.ram = reply_text(task, kKeyRam);
  record.cpu = reply_text(task, kKeyCpu);
  record.shm_size = reply_text(task, kKeyShmSize);
  record.archive = reply_text(task, kKeyArchive).value_or("");
  // The helpers below only report true or false, so the exception that names the key is made here
  // and thrown by the line that saw the failure.
  auto wrong = [](std::string_view key) {
    return std::runtime_error("the task's \"" + std::string(key) + "\" is not of its form");
  };
  if (!read_text_array(task, kKeyArguments, record.arguments)) throw wrong(kKeyArguments);
  if (!read_text_array(task, kKeyLabels, record.labels)) throw wrong(kKeyLabels);
  if (!read_time_limit(task, record.time_limit)) throw wrong(kKeyTimeLimit);
  if (!read_environment(task, record.environment)) throw wrong(kKeyEnvironment);
  return record;
}

// Only an unset entry gets the default. An entry of "" is returned as it is, because value_or
// looks at presence, not content.
std::string entry_of(const TaskRecord& task) { return task.entry.value_or(kDefaultEntry); }

std::string image_of(const TaskRecord& task) { return task.docker_image.value_or(kRunnerDefaultImage); }

}  // namespace brenlo
