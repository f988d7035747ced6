/*
 * Checks parse_byte_size against a table that pairs each text with its byte count, or with
 * std::nullopt when it must be refused.
 */
#include "common/byte_size.h"

#include <gtest/gtest.h>

namespace brenlo {
namespace {

TEST(ByteSizeTest, OperatorsSizesInBinaryUnits) {
  // In the last row 17179869184 is 2^34; times 2^30 that makes 2^64, one more than uint64_t holds.
  const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"500", 500},
      {"64k", 64 * 1024},
      {"512M", 512ull << 20},
      {"16g", 16ull << 30},
      {"2GiB", 2ull << 30},
      {"1tb", 1ull << 40},
      {"10b", 10},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"g", std::nullopt},
      {"5x", std::nullopt},
      {"1.5g", std::nullopt},
      {"-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"17179869184g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_size(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace brenlo
