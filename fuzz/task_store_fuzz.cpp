// Fuzz target: the server's task store opened on what a crash or a hand
// edit may leave in the task storage directory. The input holds up to four
// files, separated by lines "--8<--": the queue journal, then the record,
// the stored lines and the finished mark of one task. The store must open
// (or refuse with an error), hand out what its queue holds, give the whole
// output of the task, and take a new line.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "server/tasks/file_task_store.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeparator = "\n--8<--\n";
constexpr const char* kTaskId = "0f0e0d0c-0b0a-4908-8706-050403020100";

std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  return parts;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = split(std::string_view(reinterpret_cast<const char*>(data), size));
  const fs::path dir = brenlo::fuzz::scratch_dir() / "tasks";
  fs::create_directories(dir / kTaskId);
  write_file(dir / "queue.log", parts[0]);
  if (parts.size() > 1) write_file(dir / kTaskId / "task.json", parts[1]);
  if (parts.size() > 2) write_file(dir / kTaskId / "lines", parts[2]);
  if (parts.size() > 3) write_file(dir / kTaskId / "done", parts[3]);
  try {
    brenlo::server::OutputBoard::Options options;
    options.sync_interval = std::chrono::milliseconds(5);
    brenlo::server::FileTaskStore store(dir, options);
    while (store.take_task()) {
    }
    uint64_t cursor = 0;
    for (int reads = 0; reads < 64; ++reads) {
      brenlo::server::OutputBatch batch = store.read_output(kTaskId, cursor, std::chrono::milliseconds(0), 1 << 16);
      if (!batch.known || batch.text.empty()) break;
      cursor = batch.next;
    }
    store.append_output(kTaskId, "a new line");
    store.stop_waiting();
  } catch (const std::runtime_error&) {
    // A directory the store cannot use: the server reports it and stops.
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  brenlo::fuzz::require_scratch_holds_only();
  return 0;
}
