/*
 * Turns the server's JSON task object into a TaskRecord, refusing values of the wrong type. The
 * default entry and image are filled in only when asked for, so the record still shows what the
 * server left out.
 */
#include "runner/task_record.h"

#include <stdexcept>

#include "common/protocol.h"

namespace brenlo {

namespace {

std::optional<std::string> text_of(const Json& task, std::string_view key) {
  auto it = task.find(std::string(key));
  if (it == task.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error("the task's \"" + std::string(key) + "\" is not text");
  return it->get<std::string>();
}

}  // namespace

TaskRecord task_from_json(const Json& task) {
  if (!task.is_object()) throw std::runtime_error("the task is not a JSON object");
  TaskRecord record;
  // A missing id becomes an empty string and is no error here; the same goes for the archive, so a
  // caller cannot tell either from one sent empty.
  record.id = text_of(task, kKeyId).value_or("");
  record.entry = text_of(task, kKeyEntry);
  record.docker_image = text_of(task, kKeyDockerImage);
  auto install = task.find(std::string(kKeyAutoInstall));
  if (install != task.end() && !install->is_null()) {
    if (!install->is_boolean()) throw std::runtime_error("the task's \"auto_install\" is not true or false");
    record.auto_install = install->get<bool>();
  }
  record.gpu = text_of(task, kKeyGpu);
  record.ram = text_of(task, kKeyRam);
  record.cpu = text_of(task, kKeyCpu);
  record.shm_size = text_of(task, kKeyShmSize);
  record.archive = text_of(task, kKeyArchive).value_or("");
  return record;
}

// Only an unset entry takes the default; one sent as "" comes back empty.
std::string entry_of(const TaskRecord& task) { return task.entry.value_or(kDefaultEntry); }

std::string image_of(const TaskRecord& task) { return task.docker_image.value_or(kDefaultImage); }

}  // namespace brenlo
