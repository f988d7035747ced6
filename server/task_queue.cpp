/*
 * Turns a task record into its JSON form and back. Writing puts in every field, with null for an
 * absent optional one, and adds a download path derived from the id. Reading is strict: one unfit
 * member rejects the whole record, and no partly filled one gets out.
 */
#include "server/task_queue.h"

#include "common/protocol.h"
#include "common/text.h"

namespace brenlo {

namespace {

// Null instead of a left-out key, because read_optional_text() refuses an object that lacks the
// key.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A string-or-null member; false when it is missing or of another type.
bool read_optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return false;
  // Null is a valid value meaning "absent": a gpu of null is accepted, while an object with no gpu
  // key is not.
  if (it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Json task_to_json(const TaskRecord& task) {
  Json out = Json::object();
  out[std::string(kKeyId)] = task.id;
  out[std::string(kKeyEntry)] = task.entry;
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
  auto id = value.find(std::string(kKeyId));
  auto entry = value.find(std::string(kKeyEntry));
  auto auto_install = value.find(std::string(kKeyAutoInstall));
  // The order of the tests matters: the iterator must be valid before it is followed, and the type
  // must be known before get(), which throws on a non-string.
  if (id == value.end() || !id->is_string() || !is_task_id(id->get<std::string>())) return std::nullopt;
  if (entry == value.end() || !entry->is_string() || entry->get<std::string>().empty()) return std::nullopt;
  if (auto_install == value.end() || !auto_install->is_boolean()) return std::nullopt;
  task.id = id->get<std::string>();
  task.entry = entry->get<std::string>();
  task.auto_install = auto_install->get<bool>();
  // Stops at the first member that fails; those already read into `task` are discarded with it.
  if (!read_optional_text(value, kKeyDockerImage, task.docker_image) || !read_optional_text(value, kKeyGpu, task.gpu) ||
      !read_optional_text(value, kKeyRam, task.ram) || !read_optional_text(value, kKeyCpu, task.cpu) ||
      !read_optional_text(value, kKeyShmSize, task.shm_size)) {
    return std::nullopt;
  }
  return task;
}

}  // namespace brenlo
