#include "client/task_commands.h"

#include <gtest/gtest.h>

namespace brenlo::client {
namespace {

TEST(StatusLine, ShowsEachColumnAndADashForWhatIsNotKnown) {
  struct Case {
    Json seconds;
    const char* text;
  };
  const Case cases[] = {{nullptr, "-"}, {0.0, "0.0s"}, {5.3, "5.3s"}, {75.9, "1m 15s"}, {3725.0, "1h 02m"},
                        {-1.0, "0.0s"}, {"x", "-"}};
  for (const Case& c : cases) EXPECT_EQ(run_time_text(c.seconds), c.text) << c.seconds.dump();

  const Json queued = Json::parse(R"({"task_id": "t1", "state": "queued", "runner": null,
      "submitted_at": "2026-12-18T21:04:05.123Z", "started_at": null, "finished_at": null, "seconds": null})");
  const std::string line = status_line(queued);
  EXPECT_EQ(line.substr(0, 2), "t1");
  EXPECT_NE(line.find(" queued "), std::string::npos);
  EXPECT_NE(line.find(" - "), std::string::npos);
  EXPECT_NE(line.find("2026-12-18T21:04:05.123Z"), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 1), "-");
  // A malformed summary still gives a line.
  EXPECT_FALSE(status_line(Json::object()).empty());
}

}  // namespace
}  // namespace brenlo::client
