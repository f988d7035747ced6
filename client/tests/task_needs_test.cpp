/*
 * Command-line options, env files and the config are gathered into a TaskNeeds, which is then
 * turned into form fields for the submission. The lookup function takes the place of the real
 * environment, so the results do not depend on the machine. Env files are read first and single
 * options after them, and for labels and the time limit an option replaces the config's value. Bad
 * input ends in a UsageError whose text must not contain the value given.
 */
#include "client/task_needs.h"

#include <gtest/gtest.h>

#include <map>

#include "client/run_command.h"
#include "client/usage_error.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo::client {
namespace {

namespace fs = std::filesystem;

// EMPTY is set but empty, which has to stay distinct from a name that is not set.
const std::map<std::string, std::string> kHere = {{"HOME_KEY", "from here"}, {"EMPTY", ""}};

std::optional<std::string> lookup(const std::string& name) {
  auto it = kHere.find(name);
  return it == kHere.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST(GatherNeeds, EnvironmentFromOptionsAndHere) {
  NeedOptions options;
  // A name without "=" takes its value from the lookup. The second A replaces the value but keeps
  // the first one's place, so the result starts with A=3. The "$" and the backquotes pass through
  // unchanged.
  options.env = {"A=2", "HOME_KEY", "EMPTY", "D=with spaces and $ `x`", "A=3"};
  TaskNeeds needs = gather_needs(options, Json::object(), lookup);
  EXPECT_EQ(needs.environment, (std::vector<std::pair<std::string, std::string>>{
                                   {"A", "3"}, {"HOME_KEY", "from here"}, {"EMPTY", ""}, {"D", "with spaces and $ `x`"}}));
}

TEST(GatherNeeds, EnvFileLines) {
  TempPath dir(make_temp_dir());
  // Comment and blank lines are skipped and leading spaces dropped. The line is split at its first
  // "=", so B holds "x=y "; the "\r" goes but the space before it stays. C is set to an empty
  // value.
  test_support::write_file(dir.path() / "vars.env", "# keys\n\n  A=1\nB=x=y \r\nC=\n");
  NeedOptions options;
  options.env_files = {dir.path() / "vars.env"};
  options.env = {"A=2"};  // after the files: it wins
  TaskNeeds needs = gather_needs(options, Json::object(), lookup);
  EXPECT_EQ(needs.environment,
            (std::vector<std::pair<std::string, std::string>>{{"A", "2"}, {"B", "x=y "}, {"C", ""}}));
}

TEST(GatherNeeds, BadSettingsAreUsageErrorsThatNeverShowAValue) {
  TempPath dir(make_temp_dir());
  // The first line is valid and the second is not, so the error must not quote the earlier line
  // either.
  test_support::write_file(dir.path() / "bad.env", "GOOD=secret-one\nno equals sign here\n");
  struct Case {
    std::vector<std::string> env;
    std::vector<fs::path> files;
  };
  // Besides malformed names, two well-formed PYTHON names are refused, as are a name the lookup
  // does not know, a value with a line break, a bad file and a missing one.
  const Case cases[] = {
      {{"1A=secret-one"}, {}},         {{"A-B=secret-one"}, {}},       {{"=secret-one"}, {}},
      {{"A B=secret-one"}, {}},        {{"PYTHONUTF8=secret-one"}, {}}, {{"PYTHONUSERBASE=secret-one"}, {}},
      {{"NOT_SET_HERE"}, {}},          {{"A=secret-one\nB=2"}, {}},    {{}, {dir.path() / "bad.env"}},
      {{}, {dir.path() / "missing.env"}},
  };
  for (const Case& c : cases) {
    NeedOptions options;
    options.env = c.env;
    options.env_files = c.files;
    try {
      gather_needs(options, Json::object(), lookup);
      ADD_FAILURE() << "accepted " << (c.env.empty() ? c.files[0].string() : c.env[0]);
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret-one"), std::string::npos) << e.what();
    }
  }
}

TEST(GatherNeeds, LabelsAndTimeLimitFromOptionsOrConfig) {
  Json config = Json::object();
  config[kConfigOnKey] = Json::array({"gpu"});
  config[kConfigTimeoutKey] = "2h";
  NeedOptions options;
  TaskNeeds needs = gather_needs(options, config, lookup);
  EXPECT_EQ(needs.labels, std::vector<std::string>{"gpu"});
  EXPECT_EQ(needs.time_limit, 7200u);
  // The options replace the config's label instead of adding to it, and the repeated a100 is
  // dropped, keeping its first place.
  options.on = std::vector<std::string>{"a100", "gpu", "a100"};
  options.timeout = "90s";
  needs = gather_needs(options, config, lookup);
  EXPECT_EQ(needs.labels, (std::vector<std::string>{"a100", "gpu"}));
  EXPECT_EQ(needs.time_limit, 90u);
  // An empty option is not the same as no option: it clears what the config sets, so no needs
  // remain.
  options.on = std::vector<std::string>{""};
  options.timeout = "";
  needs = gather_needs(options, config, lookup);
  EXPECT_TRUE(needs.empty());
  for (const char* bad : {"g pu", "gpu,a100", "ü"}) {
    options.on = std::vector<std::string>{bad};
    EXPECT_THROW(gather_needs(options, config, lookup), UsageError) << bad;
  }
  // Without this the bad label left by the loop would throw first; now the config's valid "gpu"
  // applies and only the time limit can fail.
  options.on.reset();
  options.timeout = "soon";
  EXPECT_THROW(gather_needs(options, config, lookup), UsageError);
}

TEST(SubmissionFields, NeedsGoAsJsonFieldsOnlyWhenSet) {
  Json config = Json::object();
  config["token"] = "tok";
  // Unset needs add no fields, so a plain submission keeps its four.
  EXPECT_EQ(submission_fields(config, "main.py").size(), 4u);  // token, entry, image, auto_install
  TaskNeeds needs;
  // As a JSON array the arguments keep their borders: the one with a space stays whole and the
  // empty one is not lost.
  needs.arguments = {"--epochs", "3", "my data.csv", ""};
  needs.environment = {{"API_KEY", "k"}};
  needs.labels = {"gpu"};
  needs.time_limit = 60;
  std::vector<FormField> fields = submission_fields(config, "main.py", needs);
  std::map<std::string, std::string> by_name;
  for (const FormField& f : fields) by_name[f.name] = f.value;
  EXPECT_EQ(by_name["arguments"], R"(["--epochs","3","my data.csv",""])");
  EXPECT_EQ(by_name["environment"], R"({"API_KEY":"k"})");
  EXPECT_EQ(by_name["labels"], R"(["gpu"])");
  EXPECT_EQ(by_name["time_limit"], "60");
}

}  // namespace
}  // namespace brenlo::client
