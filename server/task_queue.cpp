#include "server/task_queue.h"

#include "common/protocol.h"

namespace brenlo {

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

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

void TaskQueue::push(TaskRecord task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
}

std::optional<TaskRecord> TaskQueue::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  TaskRecord task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

size_t TaskQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

}  // namespace brenlo
