#include "runner/task_phases.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace brenlo {
namespace {

TEST(PhaseTimes, Table) {
  struct Case {
    const char* what;
    std::function<void(PhaseTimes&, double& now)> steps;
    const char* line;
  };
  const Case cases[] = {
      {"a whole task",
       [](PhaseTimes& t, double& now) {
         t.set(TaskPhase::kFetch, 0.123);
         t.start(TaskPhase::kUnpack);
         now += 0.3;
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
         t.stop();
       },
       "⏱️ Task T: run 2.00 s, upload 2.00 s"},
      {"nothing", [](PhaseTimes&, double&) {}, "⏱️ Task T:"},
  };
  for (const Case& c : cases) {
    double now = 50;
    PhaseTimes times([&] { return now; });
    c.steps(times, now);
    EXPECT_EQ(times.line("T"), c.line) << c.what;
  }
}

}  // namespace
}  // namespace brenlo
