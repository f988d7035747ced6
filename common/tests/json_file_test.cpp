/*
 * Checks that a JSON value written to a file comes back equal, in one fixed text form and with
 * mode 0600, and that failures to read or write surface as std::runtime_error. Each test that
 * creates files works in a temporary directory of its own, so counting its entries or changing its
 * mode disturbs no other test.
 */
#include "common/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

TEST(JsonFile, WritesSharedFormKeepingKeyOrder) {
  TempPath dir(make_temp_dir());
  fs::path file = dir.path() / "serverconfig.json";
  // The keys go in against alphabetical order, so an object type that sorts its keys would fail
  // the comparison below.
  Json value = Json::object();
  value["valid_tokens"] = Json::array({"a", "b\u00e9"});
  value["server"] = "http://127.0.0.1:5000";
  value["empty"] = Json::array();
  write_json_file(file, value);
  EXPECT_EQ(read_file(file),
            "{\n  \"valid_tokens\": [\n    \"a\",\n    \"b\\u00e9\"\n  ],\n"
            "  \"server\": \"http://127.0.0.1:5000\",\n  \"empty\": []\n}");
  EXPECT_EQ(test_support::mode_of(file), 0600u);
  EXPECT_EQ(read_json_file(file), value);
  // Only the file itself is left in the directory: no temporary names.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(JsonFile, EscapesCharactersOutsideTheBasicPlaneAsSurrogatePairs) {
  // U+1F680 less 0x10000 is 0xF680; its upper ten bits, 0x3D, are added to 0xD800 and its lower
  // ten, 0x280, to 0xDC00.
  EXPECT_EQ(to_config_text(Json("\U0001F680")), "\"\\ud83d\\ude80\"");
}

TEST(JsonFile, ReportsInvalidJsonWithoutItsContents) {
  const char* const cases[] = {
      "{\"token\": \"secret\"",                    // cut short
      "{\"token\": \"secret\", \"n\": 1e400}",       // a number no double holds
      "{\"token\": \"secret\", \"n\": -1e99999}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TempPath dir(make_temp_dir());
    fs::path file = dir.path() / "config.json";
    std::ofstream(file) << text;
    try {
      read_json_file(file);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

TEST(JsonFile, MissingFileIsAnError) {
  EXPECT_THROW(read_json_file("/nonexistent/dir/x.json"), std::runtime_error);
}

TEST(JsonFile, FailedWriteKeepsTheOldFile) {
  TempPath dir(make_temp_dir());
  fs::path file = dir.path() / "x.json";
  write_json_file(file, Json{{"k", 1}});
  // Without write permission on the directory, no name can be created or renamed in it.
  chmod(dir.path().c_str(), 0500);
  if (geteuid() != 0) {  // root writes regardless of permissions
    EXPECT_THROW(write_json_file(file, Json{{"k", 2}}), std::runtime_error);
    EXPECT_EQ(read_json_file(file), (Json{{"k", 1}}));
  }
  // Runs for root as well; with 0500 left in place, other users could not remove the file from the
  // directory.
  chmod(dir.path().c_str(), 0700);
}

}  // namespace
}  // namespace brenlo
