/*
 * Checks the line that tells how long the phases of a task took. PhaseTimes is first tested alone,
 * on a clock that the test moves by hand, so exact seconds can be compared. Then whole tasks go
 * through execute_task with a fake transport and launcher while the console is captured; there the
 * measured times can only be matched by a pattern.
 */
#include "runner/task_phases.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include "common/cancellation.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "common/zip_writer.h"
#include "runner/execute_task.h"
#include "runner/tests/fakes.h"

namespace brenlo::runner {
namespace {

TEST(PhaseTimes, Table) {
  struct Case {
    const char* what;
    // Gets the variable that the clock reads, so adding to now is how time passes within a case.
    std::function<void(PhaseTimes&, double& now)> steps;
    const char* line;
  };
  const Case cases[] = {
      {"a whole task",
       [](PhaseTimes& t, double& now) {
         // Records a duration measured elsewhere; the clock plays no part in it.
         t.set(TaskPhase::kFetch, 0.123);
         t.start(TaskPhase::kUnpack);
         now += 0.3;
         // Starting a phase also ends the one before: unpack gets its 0.30 s here without a
         // stop().
         t.start(TaskPhase::kRun);
         now += 4.02;
         t.start(TaskPhase::kPack);
         now += 0.05;
         t.start(TaskPhase::kUpload);
         now += 0.01;
         t.stop();
         now += 9;  // after the end: counted nowhere
       },
       "⏱️ Task T: fetch 0.12 s, unpack 0.30 s, run 4.02 s, pack 0.05 s, upload 0.01 s"},
      {"ended before the run",
       [](PhaseTimes& t, double& now) {
         // A phase set to 0 is still printed, whereas phases that never began are left out of the
         // line.
         t.set(TaskPhase::kFetch, 0);
         t.start(TaskPhase::kUnpack);
         now += 1.004;
         t.stop();
       },
       "⏱️ Task T: fetch 0.00 s, unpack 1.00 s"},
      {"the order of the line, not of the calls; a phase started twice adds up",
       [](PhaseTimes& t, double& now) {
         t.start(TaskPhase::kUpload);
         now += 1;
         t.start(TaskPhase::kRun);
         now += 2;
         t.start(TaskPhase::kUpload);
         now += 1;
         t.stop();
         // A second stop() must add nothing: upload stays at 1 + 1 = 2 seconds.
         t.stop();
       },
       "⏱️ Task T: run 2.00 s, upload 2.00 s"},
      {"nothing", [](PhaseTimes&, double&) {}, "⏱️ Task T:"},
  };
  for (const Case& c : cases) {
    // Starts away from zero, so a phase measured from 0 instead of from its own start would be 50
    // seconds off.
    double now = 50;
    PhaseTimes times([&] { return now; });
    c.steps(times, now);
    EXPECT_EQ(times.line("T"), c.line) << c.what;
  }
}

// The console of whole tasks: the phase line comes once, last, naming the
// phases the task went through; a cancelled task has none.
TEST(PhaseTimes, ExecuteTaskEndsWithOneLineOfItsPhases) {
  using namespace test_support;
  const std::string all = "fetch 0.25 s, unpack \\d\\.\\d\\d s, run \\d\\.\\d\\d s, pack \\d\\.\\d\\d s, upload \\d\\.\\d\\d s";
  struct Case {
    const char* what;
    ProcessScript script;
    std::string entry;
    std::string phases;  // empty: no phase line
  };
  // The line stops at the phase in which the task ended. Docker failing to start still counts as
  // run, because that phase has begun by then, and a program that exits with 3 still has its
  // output packed and uploaded.
  const Case cases[] = {
      {"a normal run", {.output = {"hi\n"}, .creates = {"out.txt"}}, "main.py", all},
      {"a failing run", {.output = {"oops\n"}, .exit_status = 3}, "main.py", all},
      {"docker that cannot be started", {.start_fails = true}, "main.py",
       "fetch 0.25 s, unpack \\d\\.\\d\\d s, run \\d\\.\\d\\d s"},
      {"a missing start file", {}, "other.py", "fetch 0.25 s, unpack \\d\\.\\d\\d s"},
      {"a cancellation", {.output = {"hi\n"}, .interrupted_after = true}, "main.py", ""},
  };
  for (const Case& c : cases) {
    TempPath dir(make_temp_dir());
    TaskRecord task = one_file_task(dir.path(), c.entry);
    // Comes in with the task record, which is why the pattern can name this one time exactly.
    task.fetch_seconds = 0.25;
    FakeTransport http;
    FakeLauncher docker(c.script);
    testing::internal::CaptureStdout();
    // The cancelled case leaves execute_task by this exception; it is swallowed so that the
    // captured console can still be read and checked.
    try {
      execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100});
    } catch (const Cancelled&) {
    }
    std::istringstream console(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(console, line);) lines.push_back(line);
    size_t phase_lines = 0;
    // Adds a bool, so this counts the lines with that beginning.
    for (const std::string& line : lines) phase_lines += line.starts_with("⏱️ Task ");
    ASSERT_FALSE(lines.empty()) << c.what;
    if (c.phases.empty()) {
      EXPECT_EQ(phase_lines, 0u) << c.what;
      continue;
    }
    EXPECT_EQ(phase_lines, 1u) << c.what;
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("⏱️ Task t1: " + c.phases))) << c.what << ": " << lines.back();
    EXPECT_TRUE(lines.front().starts_with("⚡ Running Task t1 ")) << c.what;
  }
}

}  // namespace
}  // namespace brenlo::runner
