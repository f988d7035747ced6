/*
 * Checks that new task ids are distinct, lowercase version 4 UUIDs, and that text for the console
 * has its identifiers cut to their first eight digits.
 */
#include "server/tasks/task_id.h"

#include <gtest/gtest.h>

#include <set>

#include "common/text.h"

namespace brenlo::server {
namespace {

TEST(TaskId, IsACanonicalVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = make_task_id();
    ASSERT_TRUE(is_task_id(id)) << id;
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version; index 19
    // opens the fourth, where the variant bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(TaskId, TheConsoleShowsOnlyAPrefixOfEachIdentifier) {
  const std::string id = "71d5e6f1-2b3c-4d5e-8f90-a1b2c3d4e5f6";
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/stream/" + id + "?from=3", "/stream/71d5e6f1?from=3"},
      {"❌ Task " + id + " lost; " + id, "❌ Task 71d5e6f1 lost; 71d5e6f1"},
      {"71D5E6F1-2B3C-4D5E-8F90-A1B2C3D4E5F6", "71D5E6F1"},
      {"x" + id, "x71d5e6f1"},
      {"f" + id, "f" + id},  // runs on from a longer hex word: no identifier
      {id.substr(0, 35), id.substr(0, 35)},
      {"/status", "/status"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_short_task_ids(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace brenlo::server
