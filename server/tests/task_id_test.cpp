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
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace brenlo::server
