#include "common/task_record.h"

#include <stdexcept>
#include <utility>

#include "common/json_member.h"
#include "common/protocol.h"
#include "common/text.h"

namespace brenlo {

namespace {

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
const std::pair<std::string_view, OptionalText> kOptionalFields[] = {
    {kKeyDockerImage, &TaskRecord::docker_image}, {kKeyGpu, &TaskRecord::gpu},
    {kKeyRam, &TaskRecord::ram},                  {kKeyCpu, &TaskRecord::cpu},
    {kKeyShmSize, &TaskRecord::shm_size},
};

}  // namespace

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
    if (!has_text_or_null(value, key)) return std::nullopt;
    task.*field = string_member(value, key);
  }
  return task;
}

TaskRecord task_from_reply(const Json& task) {
  if (!task.is_object()) throw std::runtime_error("the task is not a JSON object");
  TaskRecord record;
  record.id = reply_text(task, kKeyId).value_or("");
  record.entry = reply_text(task, kKeyEntry);
  record.docker_image = reply_text(task, kKeyDockerImage);
  auto install = task.find(std::string(kKeyAutoInstall));
  if (install != task.end() && !install->is_null()) {
    if (!install->is_boolean()) throw std::runtime_error("the task's \"auto_install\" is not true or false");
    record.auto_install = install->get<bool>();
  }
  record.gpu = reply_text(task, kKeyGpu);
  record.ram = reply_text(task, kKeyRam);
  record.cpu = reply_text(task, kKeyCpu);
  record.shm_size = reply_text(task, kKeyShmSize);
  record.archive = reply_text(task, kKeyArchive).value_or("");
  return record;
}

std::string entry_of(const TaskRecord& task) { return task.entry.value_or(kDefaultEntry); }

std::string image_of(const TaskRecord& task) { return task.docker_image.value_or(kRunnerDefaultImage); }

}  // namespace brenlo
