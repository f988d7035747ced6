/*
 * Checks the JSON file that keeps tokens and the server address, by saving to real files in a
 * temporary directory and reading them back. Loading a store that does not exist gives a usable
 * configuration, and saving is what creates the file. The other tests hold save_token to changing
 * no more than it must and to throwing on content it cannot use.
 */
#include <gtest/gtest.h>

#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "runner/token_store.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(TokenStore, FirstStartCreatesTheFileInTheSharedForm) {
  TempPath dir(make_temp_dir());
  fs::path store = dir.path() / ".tarnwick" / "serverconfig.json";
  Json config = token_store::load_config(store);
  EXPECT_FALSE(fs::exists(store));  // reading never creates the file
  std::string server = server_url_of(config);
  EXPECT_EQ(server, "http://127.0.0.1:5000");
  save_token(store, "t\xC3\xB6k", server);
  EXPECT_EQ(read_file(store), "{\n  \"valid_tokens\": [\n    \"t\\u00f6k\"\n  ],\n  \"server\": \"http://127.0.0.1:5000\"\n}");
  // Only the owner may read the tokens, and the directory made for them is closed to others as
  // well.
  EXPECT_EQ(test_support::mode_of(store), 0600u);
  EXPECT_EQ(test_support::mode_of(store.parent_path()), 0700u);
}

TEST(TokenStore, KeepsOtherKeysAndDoesNotAddATokenTwice) {
  TempPath dir(make_temp_dir());
  fs::path store = dir.path() / "serverconfig.json";
  // The number 3 is no token, but it has to survive the saves in its place, as do the unrelated
  // key and the order of the keys.
  write_file(store, R"({"server": "https://example.org/", "valid_tokens": ["a", 3], "other": {"x": 1}})");
  std::string server = server_url_of(token_store::load_config(store));
  EXPECT_EQ(server, "https://example.org/");
  save_token(store, "a", server);
  save_token(store, "b", server);
  save_token(store, "b", server);
  Json after = token_store::load_config(store);
  EXPECT_EQ(after.dump(), R"({"server":"https://example.org/","valid_tokens":["a",3,"b"],"other":{"x":1}})");
}

TEST(TokenStore, MissingListIsCreated) {
  TempPath dir(make_temp_dir());
  fs::path store = dir.path() / "serverconfig.json";
  write_file(store, R"({"other": true})");
  save_token(store, "tok", "http://h:1");
  EXPECT_EQ(token_store::load_config(store).dump(), R"({"other":true,"valid_tokens":["tok"],"server":"http://h:1"})");
}

TEST(TokenStore, UnusableStoresAreErrors) {
  TempPath dir(make_temp_dir());
  fs::path store = dir.path() / "serverconfig.json";
  write_file(store, "{ not json");
  EXPECT_THROW(token_store::load_config(store), std::runtime_error);
  EXPECT_THROW(save_token(store, "tok", "http://h:1"), std::runtime_error);
  // The failed save must leave the unreadable file as it was, not replace it with a fresh one.
  EXPECT_EQ(read_file(store), "{ not json");
  write_file(store, "[1, 2]");
  EXPECT_THROW(token_store::load_config(store), std::runtime_error);
  write_file(store, R"({"server": 5})");
  EXPECT_THROW(server_url_of(token_store::load_config(store)), std::runtime_error);
  write_file(store, R"({"valid_tokens": "tok"})");
  EXPECT_THROW(save_token(store, "tok", "http://h:1"), std::runtime_error);
}

}  // namespace
}  // namespace brenlo
