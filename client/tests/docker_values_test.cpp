/*
 * Feeds CPU counts and memory sizes as typed text to two checkers that return an empty string for
 * a usable value and the message for the user otherwise.
 */
#include "client/docker_values.h"

#include <gtest/gtest.h>

namespace brenlo::client {
namespace {

TEST(DockerValuesTest, CpuCountsAsDockerTakesThem) {
  for (const char* good : {"4", "1.5", ".5", "2.", "16", "0.25"}) EXPECT_EQ(cpu_problem(good), "") << good;
  for (const char* bad : {"abc", "", "4x", "-1", "1,5", " 4", "1.2.3", ".", "4 "}) EXPECT_NE(cpu_problem(bad), "") << bad;
  EXPECT_EQ(cpu_problem("0"), "the number of CPUs must be above 0, such as 4 or 1.5");
  EXPECT_EQ(cpu_problem("abc"), "not a number of CPUs such as 4 or 1.5");
}

TEST(DockerValuesTest, SizesAsDockerTakesThem) {
  // A space may stand between number and unit ("64 m"), but not before the number or after the
  // unit.
  for (const char* good : {"8g", "512m", "512M", "1.5g", "1024", "2gb", "2GiB", "100k", "64 m", "1t", "10b"})
    EXPECT_EQ(memory_problem(good), "") << good;
  // Unlike CPU counts, sizes need digits on both sides of the point.
  for (const char* bad : {"5x", "", "g", "8gg", "-2g", "8 g b", "1,5g", "8g ", "  8g", "8q", ".5g", "2.g"})
    EXPECT_NE(memory_problem(bad), "") << bad;
  EXPECT_EQ(memory_problem("5x"), "not a size such as 512m or 8g (units b, k, m, g)");
  EXPECT_EQ(memory_problem("0g"), "the size must be above 0, such as 512m or 8g");
}

}  // namespace
}  // namespace brenlo::client
