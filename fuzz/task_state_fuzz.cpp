// Fuzz target: a task's "state.json" as a crash, a full disk or a hand edit
// may leave it, read back by the task life table when the store opens. A
// file it takes must give a status summary, survive being written out and
// read again unchanged, and take the steps of a task's life (a heartbeat,
// a cancel, an end) with its state written after each; one it does not take
// leaves the task without a state. Nothing is left behind.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fuzz/scratch_dir.h"
#include "server/tasks/task_life_table.h"

namespace {

namespace fs = std::filesystem;
using brenlo::server::TaskLife;
using brenlo::server::TaskLives;

constexpr const char* kTaskId = "0f0e0d0c-0b0a-4908-8706-050403020100";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same(const TaskLife& a, const TaskLife& b) {
  return a.submitted_at == b.submitted_at && a.started_at == b.started_at && a.finished_at == b.finished_at &&
         a.state == b.state && a.runner == b.runner && a.owner == b.owner && a.cancel_requested == b.cancel_requested &&
         a.heartbeats == b.heartbeats;
}

void write_file(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = brenlo::fuzz::scratch_dir() / "tasks";
  fs::create_directories(dir / kTaskId);
  write_file(dir / kTaskId / brenlo::server::kStateFile, data, size);
  try {
    TaskLives lives(dir);
    if (std::optional<TaskLife> life = lives.get(kTaskId)) {
      (void)brenlo::server::life_summary(kTaskId, *life, std::chrono::system_clock::now());
      std::optional<TaskLife> again = brenlo::server::life_from_json(brenlo::server::life_to_json(*life));
      if (!again || !same(*life, *again)) fail("a state read back differs from the one written");
      (void)lives.owned_by(life->owner);
      bool first = false;
      (void)lives.heartbeat(kTaskId, first);
      (void)lives.cancel_running(kTaskId);
      lives.finished(kTaskId, true);
      lives.persist(kTaskId);
      TaskLives reread(dir);
      std::optional<TaskLife> written = reread.get(kTaskId);
      std::optional<TaskLife> now = lives.get(kTaskId);
      if (!written || !now || !same(*written, *now)) fail("the state written is not the one read back");
      (void)brenlo::server::life_summary(kTaskId, *written, std::chrono::system_clock::now());
    } else if (!lives.in_state(brenlo::server::TaskState::kQueued).empty()) {
      fail("a task without a state is queued");
    }
  } catch (const std::runtime_error&) {
    // A state that cannot be written: the request that changed it fails.
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  brenlo::fuzz::require_scratch_holds_only();
  return 0;
}
