/*
 * Checks ignore patterns at three levels: one glob against one text, a parsed rule list against a
 * path, and a .brenloignore file against a real project tree. The fixture writes a tree into a
 * temporary directory and reads the outcome back both from list_project and from the names in the
 * finished zip.
 */
#include "client/ignore_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/project_archive.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo::client {
namespace {

namespace fs = std::filesystem;

TEST(GlobMatches, Table) {
  struct Case {
    const char* glob;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*.csv", "a.csv", true},          {"*.csv", "dir/a.csv", false},     {"a?c", "abc", true},
      {"a?c", "a/c", false},             {"[a-c]x", "bx", true},            {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},           {"[^a]x", "ax", false},            {"\\*x", "*x", true},
      {"\\*x", "ax", false},             {"**/foo", "foo", true},           {"**/foo", "a/b/foo", true},
      {"a/**/b", "a/b", true},           {"a/**/b", "a/x/y/b", true},       {"a/**/b", "a/xb", false},
      {"a/**", "a/x/y", true},           {"a/**", "a", false},              {"a**b", "a/b", false},
      {"a**b", "axyb", true},            {"data/*.csv", "data/x.csv", true}, {"data/*.csv", "data/s/x.csv", false},
      {"[abc", "[abc", true},            {"ü*", "übung", true},             {"*", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_matches(c.glob, c.text), c.matches) << c.glob << " vs " << c.text;
}

TEST(IgnoreRules, LastMatchDecidesAndNegationTakesBack) {
  IgnoreRules rules = IgnoreRules::parse(
      "# a comment\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "/top.txt\n"
      "docs/*.md   \n"
      "\\#hash\n"
      "\\!bang\n");
  struct Case {
    const char* path;
    bool is_dir;
    bool excluded;
  };
  const Case cases[] = {
      {"a.log", false, true},        {"sub/a.log", false, true},  {"keep.log", false, false},
      {"sub/keep.log", false, false}, {"build", true, true},      {"sub/build", true, true},
      {"build", false, false},       {"top.txt", false, true},    {"sub/top.txt", false, false},
      {"docs/x.md", false, true},    {"sub/docs/x.md", false, false}, {"#hash", false, true},
      {"!bang", false, true},        {"# a comment", false, false},   {"main.py", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.excludes(c.path, c.is_dir), c.excluded) << c.path;
}

TEST(IgnoreRules, ANegationAloneLeavesNothingOut) {
  IgnoreRules rules = IgnoreRules::parse("!*.py\n");
  EXPECT_FALSE(rules.excludes("a.py", false));
  // A rule list that excludes nothing still counts as non-empty, because it holds a rule.
  EXPECT_FALSE(rules.empty());
}

class IgnoreFileTest : public ::testing::Test {
 protected:
  // Must be declared before project, whose initialiser calls dir.path().
  TempPath dir{make_temp_dir()};
  fs::path project = dir.path() / "proj";

  void write(const std::string& member, const std::string& text = "x") {
    test_support::write_file(project / member, text);
  }
  std::set<std::string> listed() {
    std::set<std::string> names;
    for (const ProjectFile& f : list_project(project / "main.py").files) names.insert(f.member);
    return names;
  }
  std::set<std::string> packed() {
    ProjectArchive archive = zip_project(project / "main.py");
    std::vector<std::string> names = test_support::zip_member_names(archive.archive);
    return {names.begin(), names.end()};
  }
};

TEST_F(IgnoreFileTest, LeavesOutMoreButNeverTheStartFileNorTakesBackABuiltInRule) {
  for (const char* member : {"main.py", "data/big.bin", "data/keep.txt", "src/a.py", "src/deep/checkpoints/c.pt",
                             "notes.log", "important.log", "x.pyc", "__pycache__/m.py"})
    write(member);
  write(".brenloignore",
        "data/\n"
        "!data/keep.txt\n"    // the folder is left out whole: nothing below it comes back
        "**/checkpoints\n"
        "*.log\n"
        "!important.log\n"
        "!*.pyc\n"            // a built-in rule stays
        "!__pycache__/\n"
        "main.py\n");         // the start file is always sent
  const std::set<std::string> expected = {"main.py", "src/a.py", "important.log"};
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(packed(), expected);
}

TEST_F(IgnoreFileTest, NoFileNoChange) {
  write("main.py");
  write("data/a.csv");
  EXPECT_EQ(listed(), (std::set<std::string>{"main.py", "data/a.csv"}));
}

}  // namespace
}  // namespace brenlo::client
