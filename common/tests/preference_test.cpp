/*
 * Checks which wait, if any, wait_preference finds in a list of preferences, and that it reads
 * back what wait_preference_text writes.
 */
#include "common/preference.h"

#include <gtest/gtest.h>

namespace brenlo {
namespace {

TEST(WaitPreference, ReadsTheWaitAmongOtherPreferences) {
  struct Case {
    std::string_view value;
    std::optional<long> seconds;
  };
  // A number too large is capped at 1'000'000'000 instead of refused, but a minus sign, a unit or
  // a fraction gives no value at all, however many digits there are.
  const Case cases[] = {
      {"wait=25", 25},
      {"WAIT=25", 25},
      {" Wait = 7 ", 7},
      {"respond-async, wait=10", 10},
      {"handling=lenient; x=1, wait=3;foo", 3},
      {"wait=\"12\"", 12},
      {"wait=0", 0},
      {"wait=99999999999999999999999", 1'000'000'000},
      {"", std::nullopt},
      {"respond-async", std::nullopt},
      {"wait", std::nullopt},
      {"wait=", std::nullopt},
      {"wait=-1", std::nullopt},
      {"wait=-99999999999999999999999", std::nullopt},
      {"wait=5s", std::nullopt},
      {"wait=1.5", std::nullopt},
      {"waiting=5", std::nullopt},
      {"x=wait=5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wait_preference(c.value), c.seconds) << c.value;
  EXPECT_EQ(wait_preference(wait_preference_text(25)), 25);
}

}  // namespace
}  // namespace brenlo
