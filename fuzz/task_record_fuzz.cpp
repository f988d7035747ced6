// Fuzz target: a /get_task reply body as the runner reads it, down to the
// task record and the archive URL made from it; and the same `task` object
// as the server reads a stored "task.json", whose accepted records must
// write back as the same form.
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_file.h"
#include "common/protocol.h"
#include "common/task_record.h"
#include "runner/poll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brenlo::Json;
  Json body = Json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size,
                          nullptr, false);
  if (body.is_discarded() || !body.is_object()) return 0;
  auto task = body.find(std::string(brenlo::kKeyTask));
  if (task == body.end() || !task->is_object()) return 0;
  if (std::optional<brenlo::TaskRecord> stored = brenlo::task_from_json(*task)) {
    Json written = brenlo::task_to_json(*stored);
    std::optional<brenlo::TaskRecord> again = brenlo::task_from_json(written);
    if (!again || brenlo::task_to_json(*again) != written) std::abort();
  }
  try {
    brenlo::TaskRecord record = brenlo::task_from_reply(*task);
    brenlo::entry_of(record);
    brenlo::image_of(record);
    brenlo::runner::archive_url("http://127.0.0.1:5000/", record.archive);
  } catch (const std::runtime_error&) {
    // A value of the wrong type: the runner reports it and ends the task.
  }
  return 0;
}
