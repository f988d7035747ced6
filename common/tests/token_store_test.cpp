/*
 * Checks the JSON file of accepted tokens from the server's side and from the runner's. The
 * server's tests load a config, change it in memory with add_token or remove_token and write it
 * back with save_config. The runner's tests take the address from server_url_of and then call
 * save_token, which reads, changes and writes the file in one call. Tests that need a file make it
 * in a temporary directory of their own, and the last test runs both sides over the same stores to
 * show where they part.
 */
#include "common/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/temp_file.h"

namespace brenlo::token_store {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(TokenStore, MissingFileIsAnEmptyListAndIsNotCreated) {
  TempPath dir(make_temp_dir());
  auto path = dir.path() / "serverconfig.json";
  Json config = load_config(path);
  // The empty list exists only in the returned value, so callers need not treat a first start
  // differently.
  EXPECT_EQ(config.dump(), R"({"valid_tokens":[]})");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(token_accepted(config, "anything"));
}

TEST(TokenStore, CheckIsExactAndIgnoresNonStrings) {
  // The number 1 must not match the token "1", and the space at the end of "tok " counts, as
  // nothing is trimmed or folded to one case.
  Json config = Json::parse(R"({"valid_tokens": [1, null, "Tok", "tok "]})");
  struct Case {
    std::optional<std::string> token;
    bool accepted;
  };
  const Case cases[] = {{"Tok", true}, {"tok", false}, {"tok ", true}, {"tok", false},
                        {"1", false},  {"", false},    {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(token_accepted(config, c.token), c.accepted) << c.token.value_or("<none>");
}

TEST(TokenStore, MalformedListAcceptsNothing) {
  // In the second text "tok" is a key of an object, which must not pass for a list entry.
  for (const char* text : {R"({"valid_tokens": "tok"})", R"({"valid_tokens": {"tok": 1}})",
                           R"({"valid_tokens": null})"}) {
    Json config = Json::parse(text);
    EXPECT_TRUE(tokens_malformed(config)) << text;
    EXPECT_FALSE(token_accepted(config, "tok")) << text;
  }
  // A missing list is not malformed; only a value of the wrong type is.
  EXPECT_FALSE(tokens_malformed(Json::parse(R"({"server": "x"})")));
}

TEST(TokenStore, AddKeepsOtherKeysAndOrderAndNeverDuplicates) {
  TempPath dir(make_temp_dir());
  auto path = dir.path() / "serverconfig.json";
  {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before load_config reads it.
    std::ofstream(path) << R"({"server": "http://h:5000/", "valid_tokens": ["runner"], "zeta": {"ä": 1}})";
  }
  Json config = load_config(path);
  EXPECT_TRUE(add_token(config, "new"));
  // A repeated token is reported with false and leaves the list alone, while "NEW" differs in case
  // and so counts as another token.
  EXPECT_FALSE(add_token(config, "new"));
  EXPECT_TRUE(add_token(config, "NEW"));
  save_config(path, config);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The new tokens go to the end of the list, the other keys keep their places, and the non-ASCII
  // key is written as an escape.
  EXPECT_EQ(text,
            "{\n  \"server\": \"http://h:5000/\",\n  \"valid_tokens\": [\n    \"runner\",\n    \"new\",\n"
            "    \"NEW\"\n  ],\n  \"zeta\": {\n    \"\\u00e4\": 1\n  }\n}");
}

TEST(TokenStore, AddCreatesTheKeyAndRemoveTakesTheFirst) {
  Json config = Json::parse(R"({"server": "s"})");
  EXPECT_TRUE(add_token(config, "a"));
  EXPECT_EQ(config.dump(), R"({"server":"s","valid_tokens":["a"]})");
  config = Json::parse(R"({"valid_tokens": ["a", "b", "a"]})");
  // One call removes one entry: "a", "b", "a" becomes "b", "a", so a token listed twice is still
  // accepted afterwards.
  EXPECT_TRUE(remove_token(config, "a"));
  EXPECT_FALSE(remove_token(config, "c"));
  EXPECT_EQ(config.dump(), R"({"valid_tokens":["b","a"]})");
}

TEST(TokenStore, InvalidJsonIsAnError) {
  TempPath dir(make_temp_dir());
  auto path = dir.path() / "serverconfig.json";
  // An existing but empty file is an error, unlike a missing one. The third text is valid JSON but
  // not an object.
  for (const char* text : {"{\"valid_tokens\": [", "", "[\"tok\"]"}) {
    std::ofstream(path) << text;
    EXPECT_THROW(load_config(path), std::runtime_error) << text;
  }
}

// The runner's side of the store.

TEST(RunnerTokenStore, FirstStartCreatesTheFileInTheSharedForm) {
  TempPath dir(make_temp_dir());
  fs::path store = dir.path() / ".tarnwick" / "serverconfig.json";
  Json config = load_config(store);
  EXPECT_FALSE(fs::exists(store));  // reading never creates the file
  std::string server = server_url_of(config);
  // The address used when the config has no "server" key.
  EXPECT_EQ(server, "http://127.0.0.1:5000");
  save_token(store, "t\xC3\xB6k", server);
  // The list comes before the address because load_config already puts an empty list into the
  // config of a missing file.
  EXPECT_EQ(read_text(store), "{\n  \"valid_tokens\": [\n    \"t\\u00f6k\"\n  ],\n  \"server\": \"http://127.0.0.1:5000\"\n}");
  struct stat st;
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory did not exist either, so save_token created it, open to its owner only.
  ASSERT_EQ(stat(store.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RunnerTokenStore, KeepsOtherKeysAndDoesNotAddATokenTwice) {
  TempPath dir(make_temp_dir());
  fs::path store = dir.path() / "serverconfig.json";
  write_text(store, R"({"server": "https://example.org/", "valid_tokens": ["a", 3], "other": {"x": 1}})");
  std::string server = server_url_of(load_config(store));
  EXPECT_EQ(server, "https://example.org/");
  // The token is already listed, so the list stays as it is; the entry 3, which is no string, is
  // kept as well.
  save_token(store, "a", server);
  save_token(store, "b", server);
  save_token(store, "b", server);
  Json after = load_config(store);
  EXPECT_EQ(after.dump(), R"({"server":"https://example.org/","valid_tokens":["a",3,"b"],"other":{"x":1}})");
}

TEST(RunnerTokenStore, UnusableStoresAreErrors) {
  TempPath dir(make_temp_dir());
  fs::path store = dir.path() / "serverconfig.json";
  write_text(store, "{ not json");
  EXPECT_THROW(load_config(store), std::runtime_error);
  EXPECT_THROW(save_token(store, "tok", "http://h:1"), std::runtime_error);
  // The failed save must leave the file's bytes untouched, so that a user can still repair it by
  // hand.
  EXPECT_EQ(read_text(store), "{ not json");
  write_text(store, "[1, 2]");
  EXPECT_THROW(load_config(store), std::runtime_error);
  // The default address stands in for a missing key only; a null or a number is refused.
  for (const char* text : {R"({"server": 5})", R"({"server": null})"}) {
    write_text(store, text);
    EXPECT_THROW(server_url_of(load_config(store)), std::runtime_error) << text;
  }
}

// One file, two readers: the server's token commands refuse to change a
// `valid_tokens` that is not a list (null included) and accept no token
// from it, while a starting runner takes a missing or null one for an empty
// list and records its token; any other kind of value stops the runner too.
TEST(TokenStoreReaders, ServerAndRunnerDifferOnlyOnANullList) {
  struct Case {
    const char* store;
    bool malformed_for_the_server;
    const char* after_the_runner;  // nullptr: save_token refuses and writes nothing
  };
  const Case cases[] = {
      {R"({"other": true})", false, R"({"other":true,"valid_tokens":["tok"],"server":"http://h:1"})"},
      {R"({"valid_tokens": null})", true, R"({"valid_tokens":["tok"],"server":"http://h:1"})"},
      {R"({"valid_tokens": []})", false, R"({"valid_tokens":["tok"],"server":"http://h:1"})"},
      {R"({"valid_tokens": "tok"})", true, nullptr},
      {R"({"valid_tokens": {"tok": 1}})", true, nullptr},
  };
  TempPath dir(make_temp_dir());
  fs::path store = dir.path() / "serverconfig.json";
  for (const Case& c : cases) {
    write_text(store, c.store);
    Json config = load_config(store);
    EXPECT_EQ(tokens_malformed(config), c.malformed_for_the_server) << c.store;
    // Checked before the runner's save, so a token accepted further down can only come from that
    // save.
    EXPECT_FALSE(token_accepted(config, "tok")) << c.store;
    if (c.after_the_runner) {
      save_token(store, "tok", "http://h:1");
      // A null list is replaced where it stands, while a missing one is added behind the keys
      // already there, followed by the address.
      EXPECT_EQ(load_config(store).dump(), c.after_the_runner) << c.store;
      EXPECT_TRUE(token_accepted(load_config(store), "tok")) << c.store;
    } else {
      EXPECT_THROW(save_token(store, "tok", "http://h:1"), std::runtime_error) << c.store;
      EXPECT_EQ(read_text(store), c.store);
    }
  }
}

}  // namespace
}  // namespace brenlo::token_store
