/*
 * Checks the exact argument vector docker_command builds for a task, the text env_file_text makes
 * of its variables, and the quoting shell_word applies. Table rows run through one parameterized
 * test, while separate tests cover program arguments, the environment and refused input. Expected
 * vectors are joined from shared pieces and compared whole, so an argument added, dropped or moved
 * fails the test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "runner/docker_command.h"

namespace brenlo::runner {
namespace {

using Args = std::vector<std::string>;

// Has to agree with the "/tmp/w" the tests pass as work directory: it is the host side of the
// mount, and paths inside the container start with /workspace.
const Args kHead = {"docker", "run", "--rm", "-v", "/tmp/w:/workspace", "-w", "/workspace",
                    "-e", "PYTHONUTF8=1", "-e", "PYTHONDONTWRITEBYTECODE=1",
                    "-e", "PYTHONUSERBASE=/workspace/.local"};
const Args kUser = {"--user", "1000:100"};

// Keeps order and empty strings: the piece {""} adds one empty argument, not none.
Args join(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// `change` runs after the defaults are set, so a row can replace or reset them; without it
// docker_image stays unset.
TaskRecord task(std::function<void(TaskRecord&)> change = nullptr) {
  TaskRecord t;
  t.id = "0b7c1e59-8f1e-4bb1-9d4f-2a5b6c7d8e9f";
  t.entry = "main.py";
  if (change) change(t);
  return t;
}

struct Case {
  const char* what;
  TaskRecord task;
  bool has_requirements;
  bool windows;
  Args expected;
};

class DockerCommand : public ::testing::TestWithParam<Case> {};

// The ids stay 1000 and 100 on a windows host too, so that row shows the flag alone drops --user.
TEST_P(DockerCommand, BuildsTheExactVector) {
  const Case& c = GetParam();
  HostInfo host{c.windows, 1000, 100};
  EXPECT_EQ(docker_command(c.task, "/tmp/w", c.has_requirements, host), c.expected) << c.what;
}

// No shell reads this form, so a start file with a space stays one argument without quotes. It is
// also what a task with no entry gets.
const Args kPlain = {"python", "-u", "/workspace/main.py"};

INSTANTIATE_TEST_SUITE_P(
    Table, DockerCommand,
    ::testing::Values(
        Case{"nothing set", task(), false, false, join({kHead, kUser, {"python:3.11-slim"}, kPlain})},
        Case{"null image and no entry", task([](TaskRecord& t) { t.entry.reset(); }), false, false,
             join({kHead, kUser, {"python:3.11-slim"}, kPlain})},
        Case{"empty image passed on", task([](TaskRecord& t) { t.docker_image = ""; }), false, false,
             join({kHead, kUser, {""}, kPlain})},
        Case{"windows host: no user mapping", task([](TaskRecord& t) { t.docker_image = "python:3.11"; }), false,
             true, join({kHead, {"python:3.11"}, kPlain})},
        Case{"memory and cpu only",
             task([](TaskRecord& t) {
               t.ram = "8g";
               t.cpu = "4";
             }),
             false, false, join({kHead, kUser, {"--cpus", "4", "--memory", "8g", "python:3.11-slim"}, kPlain})},
        Case{"all four limits in order",
             task([](TaskRecord& t) {
               // Set in another order than expected below: the order of the flags comes from
               // docker_command, not from the record.
               t.gpu = "all";
               t.ram = "2g";
               t.cpu = "1.5";
               t.shm_size = "1g";
               t.docker_image = "img";
             }),
             false, false,
             join({kHead, kUser,
                   {"--cpus", "1.5", "--memory", "2g", "--shm-size", "1g", "--gpus", "all", "img"}, kPlain})},
        Case{"empty values count as not set",
             task([](TaskRecord& t) {
               // An empty limit drops its flag along with its value, unlike an empty image, which
               // is passed on as an empty argument.
               t.gpu = "";
               t.ram = "";
               t.cpu = "";
               t.shm_size = "";
             }),
             false, false, join({kHead, kUser, {"python:3.11-slim"}, kPlain})},
        Case{"gpu device request verbatim", task([](TaskRecord& t) { t.gpu = "device=0"; }), false, false,
             join({kHead, kUser, {"--gpus", "device=0", "python:3.11-slim"}, kPlain})},
        Case{"auto-install with requirements", task([](TaskRecord& t) { t.auto_install = true; }), true, false,
             join({kHead, kUser, {"python:3.11-slim", "sh", "-c",
                   "pip install -r /workspace/requirements.txt && python -u /workspace/main.py"}})},
        Case{"auto-install without requirements", task([](TaskRecord& t) { t.auto_install = true; }), false,
             false, join({kHead, kUser, {"python:3.11-slim"}, kPlain})},
        Case{"requirements present but auto-install off", task(), true, false,
             join({kHead, kUser, {"python:3.11-slim"}, kPlain})},
        Case{"start file with a space, plain form", task([](TaskRecord& t) { t.entry = "my prog.py"; }), false,
             false, join({kHead, kUser, {"python:3.11-slim", "python", "-u", "/workspace/my prog.py"}})},
        Case{"start file with shell characters, auto-install form",
             task([](TaskRecord& t) {
               // Within single quotes sh expands nothing, so only the apostrophe needs care: the
               // quote is closed, \' adds a literal one, and a new quote opens, giving 'it'\''s'.
               t.entry = "it's $(x) a;b.py";
               // The sh form needs both this and a requirements file; the rows above show that
               // either alone keeps the plain vector.
               t.auto_install = true;
             }),
             true, false,
             join({kHead, kUser, {"python:3.11-slim", "sh", "-c",
                   "pip install -r /workspace/requirements.txt && python -u '/workspace/it'\\''s $(x) a;b.py'"}})}));

// In the plain form each argument stays its own element, even the empty one. In the sh form they
// join one command string, so each is quoted as needed and the empty one becomes ''.
TEST(DockerCommandNeeds, ArgumentsFollowTheStartFileInBothForms) {
  TaskRecord t = task([](TaskRecord& r) { r.arguments = {"--epochs", "3", "my data.csv", "", "$HOME `x`\n'q'"}; });
  EXPECT_EQ(docker_command(t, "/tmp/w", false, HostInfo{false, 1000, 100}),
            join({kHead, kUser, {"python:3.11-slim"}, kPlain, t.arguments}));
  t.auto_install = true;
  EXPECT_EQ(docker_command(t, "/tmp/w", true, HostInfo{false, 1000, 100}),
            join({kHead, kUser, {"python:3.11-slim", "sh", "-c",
                  "pip install -r /workspace/requirements.txt && python -u /workspace/main.py --epochs 3 "
                  "'my data.csv' '' '$HOME `x`\n'\\''q'\\'''"}}));
}

// A command line can be read from the process list, so the vector may carry the file's path but no
// value.
TEST(DockerCommandNeeds, EnvironmentOnlyAsAFileName) {
  TaskRecord t = task([](TaskRecord& r) { r.environment = {{"API_KEY", "s3cret"}}; });
  const Args args = docker_command(t, "/tmp/w", false, HostInfo{false, 1000, 100}, "/tmp/p/env");
  EXPECT_EQ(args, join({kHead, {"--env-file", "/tmp/p/env"}, kUser, {"python:3.11-slim"}, kPlain}));
  for (const std::string& a : args) EXPECT_EQ(a.find("s3cret"), std::string::npos);
}

TEST(EnvFileText, LinesOfTheVariablesAndRefusesTheRunnersOwnAndWhatAFileCannotCarry) {
  TaskRecord t = task([](TaskRecord& r) { r.environment = {{"A", "1 two = three"}, {"_B2", ""}}; });
  EXPECT_EQ(env_file_text(t), "A=1 two = three\n_B2=\n");
  // Malformed names, then two that kHead already sets with -e.
  for (const char* name : {"1A", "A-B", "", "A B", "A=B", "PYTHONUTF8", "PYTHONUSERBASE"}) {
    TaskRecord bad = task([&](TaskRecord& r) { r.environment = {{name, "v"}}; });
    EXPECT_THROW(env_file_text(bad), std::runtime_error) << name;
  }
  // A line break would end the entry early: "a\nB=c" for A would also define B.
  for (const char* value : {"a\nB=c", "a\r"}) {
    TaskRecord bad = task([&](TaskRecord& r) { r.environment = {{"A", value}}; });
    try {
      // Caught by hand because EXPECT_THROW alone would not let the message be checked for the
      // value.
      env_file_text(bad);
      ADD_FAILURE() << "accepted a line break";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find(value), std::string::npos) << "the value is never in an error";
    }
  }
}

// Docker would read a leading dash in the image's place as one more option, here one that lifts
// the container's isolation.
TEST(DockerCommandImage, RefusesAnImageThatLooksLikeAnOption) {
  TaskRecord t = task([](TaskRecord& r) { r.docker_image = "--privileged"; });
  EXPECT_THROW(docker_command(t, "/tmp/w", false, HostInfo{}), std::runtime_error);
}

TEST(ShellWord, QuotesOnlyWhatShWouldChange) {
  EXPECT_EQ(shell_word("/workspace/sub/main-1.py"), "/workspace/sub/main-1.py");
  EXPECT_EQ(shell_word("/workspace/a b.py"), "'/workspace/a b.py'");
  EXPECT_EQ(shell_word("a'b"), "'a'\\''b'");
  EXPECT_EQ(shell_word("*"), "'*'");
  // Bytes outside ASCII are quoted too, and come through unchanged.
  EXPECT_EQ(shell_word("caf\xC3\xA9"), "'caf\xC3\xA9'");
  // Without the quotes an empty word would vanish from the command and shift the arguments after
  // it.
  EXPECT_EQ(shell_word(""), "''");
}

}  // namespace
}  // namespace brenlo::runner
