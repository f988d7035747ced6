/*
 * login_command and config_command run on a real file in a temporary directory, and the tests
 * compare printed messages and stored bytes exactly. Most tests log in first, because
 * config_command changes an existing configuration and refuses to start one. A table pairs sets of
 * options with their messages and the resulting file, and separate tests cover a second login, a
 * missing or broken file and refused values. Key order, indentation and the missing final newline
 * are therefore all part of what is checked.
 */
#include "client/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/usage_error.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo::client {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

// `dir` must be declared before `file`, since members are initialised in that order and `file` is
// built from its path. Each test gets its own fixture, so it begins without a configuration file.
class ConfigTest : public ::testing::Test {
 protected:
  TempPath dir{make_temp_dir()};
  fs::path file = dir.path() / "config.json";

  void login() {
    std::ostringstream out;
    login_command(file, "secret-token", "http://127.0.0.1:5000", out);
    // A failed ASSERT in a helper returns from the helper alone; the test that called it goes on.
    ASSERT_EQ(out.str(), "✅ Configuration saved.\n");
  }
};

TEST_F(ConfigTest, LoginWritesTheThreeKeysPrivately) {
  login();
  // The image is not passed to login_command, so python:3.11 is the default it writes itself.
  EXPECT_EQ(read_file(file),
            "{\n  \"token\": \"secret-token\",\n  \"server\": \"http://127.0.0.1:5000\",\n"
            "  \"docker_image\": \"python:3.11\"\n}");
  // The file holds the token, so its mode must give nothing to group or others.
  EXPECT_EQ(test_support::mode_of(file), 0600u);
}

TEST_F(ConfigTest, SecondLoginDropsEarlierSettings) {
  login();
  std::ostringstream out;
  config_command(file, ConfigOptions{.install = true, .gpu = "all", .ram = "8g"}, out);
  login();
  Json config = load_config(file);
  // The size also covers "ram", which has no check of its own below.
  EXPECT_EQ(config.size(), 3u);
  EXPECT_FALSE(config.contains("auto_install"));
  EXPECT_FALSE(config.contains("gpu"));
}

TEST_F(ConfigTest, MissingFileIsAUsageError) {
  std::ostringstream out;
  try {
    config_command(file, ConfigOptions{.show = true}, out);
    FAIL() << "no error";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "No Config found. Please use `brenlo login` first.");
  }
  EXPECT_EQ(out.str(), "");
  // A failed `config` must not leave a new file behind, which would look like a login without a
  // token.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigTest, InvalidJsonIsAnErrorWithoutContents) {
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // config_command reads it. The object is left open to make the JSON invalid.
  std::ofstream(file) << "{\"token\": \"leaked-secret\",";
  std::ostringstream out;
  try {
    config_command(file, ConfigOptions{.show = true}, out);
    // Handlers are tried in order, so a UsageError fails the test here even if it is also a
    // std::runtime_error.
    FAIL() << "no error";
  } catch (const UsageError&) {
    FAIL() << "not a usage error";
  } catch (const std::runtime_error& e) {
    // A parser's message can quote the text it stopped at, and here that text holds the token.
    EXPECT_EQ(std::string(e.what()).find("leaked-secret"), std::string::npos);
  }
}

// `name` becomes the end of the test's name, so it must be unique and made of characters that
// googletest accepts there.
struct OptionCase {
  const char* name;
  ConfigOptions options;
  std::string messages;  // what `config` prints
  std::string file;      // the file afterwards, beyond the login's three keys; "" = untouched
};

// The text stops before the image because options can change it. A case's `file` goes on from
// there with the image, later keys and the closing brace.
const std::string kLoginFile =
    "{\n  \"token\": \"secret-token\",\n  \"server\": \"http://127.0.0.1:5000\",\n  \"docker_image\": ";
const std::string kHint = std::string(kOptionsHint) + "\n";

class ConfigOptionsTest : public ConfigTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(ConfigOptionsTest, PrintsAndStores) {
  login();
  const std::string before = read_file(file);
  struct stat st_before;
  ASSERT_EQ(stat(file.c_str(), &st_before), 0);
  std::ostringstream out;
  config_command(file, GetParam().options, out);
  EXPECT_EQ(out.str(), GetParam().messages);
  if (GetParam().file.empty()) {
    EXPECT_EQ(read_file(file), before);
    struct stat st_after;
    ASSERT_EQ(stat(file.c_str(), &st_after), 0);
    // Equal bytes would not reveal an identical new file renamed over the old one; a changed inode
    // number does.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "rewritten although nothing changed";
  } else {
    EXPECT_EQ(read_file(file), kLoginFile + GetParam().file);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigOptionsTest,
    ::testing::Values(
        OptionCase{"Nothing", {}, kHint, ""},
        OptionCase{"Show",
                   {.show = true},
                   "⚙️ Active Config:\n{\n  \"server\": \"http://127.0.0.1:5000\",\n"
                   "  \"docker_image\": \"python:3.11\"\n}\n",
                   ""},
        OptionCase{"GpuAndRamInOrder",
                   {.gpu = "all", .ram = "8g"},
                   "🎮 GPU set: all\n🧠 RAM set: 8g\n",
                   "\"python:3.11\",\n  \"gpu\": \"all\",\n  \"ram\": \"8g\"\n}"},
        OptionCase{"EmptyGpuIsStoredAndHinted",
                   {.gpu = ""},
                   "🎮 GPU set: \n" + kHint,
                   "\"python:3.11\",\n  \"gpu\": \"\"\n}"},
        OptionCase{"EmptyDockerIsIgnored", {.docker = ""}, kHint, ""},
        OptionCase{"Docker",
                   {.docker = "python:3.11-slim"},
                   "🐳 Docker-Image set: python:3.11-slim\n",
                   "\"python:3.11-slim\"\n}"},
        OptionCase{"Install", {.install = true}, "📦 Auto-Install active\n",
                   "\"python:3.11\",\n  \"auto_install\": true\n}"},
        OptionCase{"NoInstall", {.install = false}, "🚫 Auto-Install deactive\n",
                   "\"python:3.11\",\n  \"auto_install\": false\n}"},
        OptionCase{"EverythingInItsOrder",
                   {.docker = "img",
                    .install = true,
                    .gpu = "device=0",
                    .ram = "2g",
                    .cpu = "4",
                    .shm_size = "1g",
                    .show = true},
                   "🐳 Docker-Image set: img\n📦 Auto-Install active\n🎮 GPU set: device=0\n🧠 RAM set: 2g\n"
                   "⚙️ CPU set: 4\n📂 Shared Memory set: 1g\n⚙️ Active Config:\n{\n"
                   "  \"server\": \"http://127.0.0.1:5000\",\n  \"docker_image\": \"img\",\n"
                   "  \"auto_install\": true,\n  \"gpu\": \"device=0\",\n  \"ram\": \"2g\",\n  \"cpu\": \"4\",\n"
                   "  \"shm_size\": \"1g\"\n}\n",
                   "\"img\",\n  \"auto_install\": true,\n  \"gpu\": \"device=0\",\n  \"ram\": \"2g\",\n"
                   "  \"cpu\": \"4\",\n  \"shm_size\": \"1g\"\n}"},
        OptionCase{"NonAsciiIsEscaped",
                   {.gpu = "vier\xc3\xa4"},
                   "🎮 GPU set: vier\xc3\xa4\n",
                   "\"python:3.11\",\n  \"gpu\": \"vier\\u00e4\"\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first case joins a valid image to a bad RAM size: neither a message nor a change may result,
// so all values have to be checked before the first is applied.
TEST_F(ConfigTest, ResourceValueDockerWouldRefuseChangesNothing) {
  login();
  const std::string before = read_file(file);
  const struct {
    ConfigOptions options;
    const char* message;
  } cases[] = {
      {ConfigOptions{.docker = "python:3.12", .ram = "5x"}, "--ram 5x: not a size such as 512m or 8g (units b, k, m, g)"},
      {ConfigOptions{.cpu = "abc"}, "--cpu abc: not a number of CPUs such as 4 or 1.5"},
      {ConfigOptions{.shm_size = "2gg"}, "--shm-size 2gg: not a size such as 512m or 8g (units b, k, m, g)"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    try {
      config_command(file, c.options, out);
      // ADD_FAILURE lets the remaining cases run, where FAIL would return from the test.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(read_file(file), before);
  }
  std::ostringstream out;
  // An empty size passes the check and is reported as set; no hint follows, because other options
  // have values.
  config_command(file, ConfigOptions{.ram = "8g", .cpu = "1.5", .shm_size = ""}, out);
  EXPECT_EQ(out.str(), "🧠 RAM set: 8g\n⚙️ CPU set: 1.5\n📂 Shared Memory set: \n");
}

}  // namespace
}  // namespace brenlo::client
