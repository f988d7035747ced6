// The notice of a refused token: at once, once a minute while refused, and
// once when the token is taken again.
#include "runner/refusal_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenlo::runner {
namespace {

using std::chrono::seconds;

TEST(RefusalNotice, SaidAtOnceThenEveryMinuteThenOnceWhenAccepted) {
  std::vector<std::string> told;
  RefusalNotice notice("http://s:5000", [&](const std::string& line) { told.push_back(line); });
  const auto t0 = RefusalNotice::Clock::now();
  notice.polled(200, t0);  // accepted from the start: nothing to say
  EXPECT_TRUE(told.empty());
  struct Step {
    long status;
    seconds at;
    size_t told_after;
  };
  const Step steps[] = {
      {403, seconds(0), 1},   // at once
      {403, seconds(2), 1},   // not at every poll
      {0, seconds(30), 1},    // no answer: changes nothing
      {503, seconds(40), 1},  // nor a busy one
      {403, seconds(59), 1},
      {403, seconds(60), 2},  // a minute after the last notice
      {401, seconds(90), 2},
      {403, seconds(121), 3},
      {200, seconds(122), 4},  // accepted again: said once
      {200, seconds(200), 4},
      {403, seconds(201), 5},  // refused again: at once
  };
  for (const Step& step : steps) {
    notice.polled(step.status, t0 + step.at);
    EXPECT_EQ(told.size(), step.told_after) << step.at.count();
  }
  EXPECT_EQ(told[0].rfind("❌ The server at http://s:5000 refuses the runner's token (HTTP 403)", 0), 0u) << told[0];
  EXPECT_EQ(told[3], "✅ The server at http://s:5000 accepts the runner's token now");
}

}  // namespace
}  // namespace brenlo::runner
