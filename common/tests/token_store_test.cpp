#include "common/token_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_file.h"

namespace brenlo::token_store {
namespace {

TEST(TokenStore, MissingFileIsAnEmptyListAndIsNotCreated) {
  TempPath dir(make_temp_dir());
  auto path = dir.path() / "serverconfig.json";
  Json config = load_config(path);
  EXPECT_EQ(config.dump(), R"({"valid_tokens":[]})");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(token_accepted(config, "anything"));
}

TEST(TokenStore, CheckIsExactAndIgnoresNonStrings) {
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
  for (const char* text : {R"({"valid_tokens": "tok"})", R"({"valid_tokens": {"tok": 1}})",
                           R"({"valid_tokens": null})"}) {
    Json config = Json::parse(text);
    EXPECT_TRUE(tokens_malformed(config)) << text;
    EXPECT_FALSE(token_accepted(config, "tok")) << text;
  }
  EXPECT_FALSE(tokens_malformed(Json::parse(R"({"server": "x"})")));
}

TEST(TokenStore, AddKeepsOtherKeysAndOrderAndNeverDuplicates) {
  TempPath dir(make_temp_dir());
  auto path = dir.path() / "serverconfig.json";
  {
    std::ofstream(path) << R"({"server": "http://h:5000/", "valid_tokens": ["runner"], "zeta": {"ä": 1}})";
  }
  Json config = load_config(path);
  EXPECT_TRUE(add_token(config, "new"));
  EXPECT_FALSE(add_token(config, "new"));
  EXPECT_TRUE(add_token(config, "NEW"));
  save_config(path, config);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"server\": \"http://h:5000/\",\n  \"valid_tokens\": [\n    \"runner\",\n    \"new\",\n"
            "    \"NEW\"\n  ],\n  \"zeta\": {\n    \"\\u00e4\": 1\n  }\n}");
}

TEST(TokenStore, AddCreatesTheKeyAndRemoveTakesTheFirst) {
  Json config = Json::parse(R"({"server": "s"})");
  EXPECT_TRUE(add_token(config, "a"));
  EXPECT_EQ(config.dump(), R"({"server":"s","valid_tokens":["a"]})");
  config = Json::parse(R"({"valid_tokens": ["a", "b", "a"]})");
  EXPECT_TRUE(remove_token(config, "a"));
  EXPECT_FALSE(remove_token(config, "c"));
  EXPECT_EQ(config.dump(), R"({"valid_tokens":["b","a"]})");
}

TEST(TokenStore, InvalidJsonIsAnError) {
  TempPath dir(make_temp_dir());
  auto path = dir.path() / "serverconfig.json";
  for (const char* text : {"{\"valid_tokens\": [", "", "[\"tok\"]"}) {
    std::ofstream(path) << text;
    EXPECT_THROW(load_config(path), std::runtime_error) << text;
  }
}

}  // namespace
}  // namespace brenlo::token_store
