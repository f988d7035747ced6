// A JSON state file (the token store, the client's settings) is never half
// a file after a power loss: the old one whole, or the new one whole.
#include <gtest/gtest.h>

#include "common/disk/power_loss_disk.h"
#include "common/json_file.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;

TEST(JsonFileDurabilityTest, APowerLossLeavesTheOldFileOrTheNewOneWhole) {
  TempPath dir{make_temp_dir()};
  const fs::path path = dir.path() / "serverconfig.json";
  const Json old_value = {{"valid_tokens", {"old"}}};
  const Json new_value = {{"valid_tokens", {"old", "new"}}};
  test_support::write_file(path, to_config_text(old_value));
  PowerLossDisk disk(dir.path());

  // The rename not synced yet: the old file.
  write_json_file(path, new_value, disk);
  disk.lose_power();
  EXPECT_EQ(read_json_file(path), old_value);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Its directory synced by anything later: the new file, whole.
  write_json_file(path, new_value, disk);
  disk.sync_directory(dir.path());
  disk.lose_power();
  EXPECT_EQ(read_json_file(path), new_value);
  EXPECT_EQ(test_support::mode_of(path), 0600u);
}

}  // namespace
}  // namespace brenlo
