/*
 * Checks how leftovers of dead runners are found and removed. Containers are matched by the host
 * paths they mount, work files by the runner id in their names, and a lock file nobody holds marks
 * a runner as dead. Docker is played by a FakeLauncher, which answers by subcommand and records
 * each command line in `started`, so a test can compare both the results and the calls. The Sweep
 * fixture lays out one dead and one live runner under a single root, and its tests then look at
 * what sweep_orphans left on disk and which containers it removed.
 */
#include "runner/workspace/orphans.h"

#include <gtest/gtest.h>

#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "runner/instance_lock.h"
#include "runner/tests/fakes.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Reads argv[1] without a check, so every recorded command needs at least two words, as "docker
// rm" has.
std::vector<std::vector<std::string>> removals(const FakeLauncher& docker) {
  std::vector<std::vector<std::string>> out;
  for (const auto& argv : docker.started)
    if (argv[1] == "rm") out.push_back(argv);
  return out;
}

// `ps` and `inspect` hold the raw text Docker would print. "{dir}" in `inspect` stands for the
// work directory, whose path is known only when the test runs.
struct MountCase {
  const char* what;
  std::string ps;
  int ps_status = 0;
  std::string inspect;
  // Ids expected back, in the order in which inspect printed them.
  std::vector<std::string> found;
};

const MountCase kMountCases[] = {
    {"one of several containers mounts the directory", "aaa\nbbb\nccc\n", 0,
     "[\"aaa\",\"/data\"]\n[\"bbb\",\"/x\",\"{dir}\"]\n[\"ccc\"]\n", {"bbb"}},
    {"the same directory written otherwise", "aaa\n", 0, "[\"aaa\",\"{dir}/./\"]\n", {"aaa"}},
    {"a directory whose name only begins alike", "aaa\n", 0, "[\"aaa\",\"{dir}-other\"]\n", {}},
    {"no container runs", "", 0, "", {}},
    {"docker ps fails", "Cannot connect to the Docker daemon\n", 1, "[\"aaa\",\"{dir}\"]\n", {}},
    {"lines inspect cannot describe are passed over", "aaa\nbbb\n", 0,
     "Error: No such object: aaa\n[\"BAD ID\",\"{dir}\"]\n[\"bbb\",\"{dir}\"]\n", {"bbb"}},
};

// googletest finds this by argument-dependent lookup and prints the sentence for a failing case
// instead of the bytes of the struct.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.what; }

class ContainersMounting : public ::testing::TestWithParam<MountCase> {};

TEST_P(ContainersMounting, FindsThemByTheBindMountAlone) {
  const MountCase& c = GetParam();
  TempPath dir(make_temp_dir());
  const fs::path work = dir.path() / "brenlo-runner-0123456789abcdef-x";
  fs::create_directory(work);
  std::string inspect = c.inspect;
  // Puts the real path in place of each "{dir}", which is five characters long. The search
  // restarts from the front each time, so it ends only because the path itself does not contain
  // "{dir}".
  for (size_t at; (at = inspect.find("{dir}")) != std::string::npos;) inspect.replace(at, 5, work.string());
  // inspect has its reply ready even where ps fails. In that case the reply names the directory,
  // and the empty result shows that a failed ps yields no containers whatever inspect would say.
  FakeLauncher docker({}, {{"ps", {.output = {c.ps}, .exit_status = c.ps_status}}, {"inspect", {.output = {inspect}}}});
  EXPECT_EQ(containers_mounting(docker, mounts_one_of({work})), c.found);
  ASSERT_FALSE(docker.started.empty());
  EXPECT_EQ(docker.started[0], (std::vector<std::string>{"docker", "ps", "-q", "--no-trunc"}));
  // The second call is optional, since with no ids there is nothing to inspect. Only its first
  // three words are compared, which leaves the format template and the ids open.
  if (docker.started.size() > 1) {
    const auto& call = docker.started[1];
    EXPECT_EQ(std::vector<std::string>(call.begin(), call.begin() + 3),
              (std::vector<std::string>{"docker", "inspect", "--format"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainersMounting, ::testing::ValuesIn(kMountCases));

// A lock directory and a temporary directory with the work files of a
// runner that died and of one that still runs (held by the test).
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    locks = root.path() / "runners";
    temp = root.path() / "tmp";
    fs::create_directories(temp);
    live = std::make_unique<InstanceLock>(locks, temp);
    fs::create_directories(locks);
    // The dead runner is only a file that nobody holds. Pid 1 is in use on every Unix system, yet
    // the tests expect this runner to be swept, so a running process with the recorded pid does
    // not make it count as alive.
    write_file(locks / (dead_id + ".lock"), "{\"temp_dir\": \"" + temp.string() + "\", \"pid\": 1}\n");
    dead_dir = temp / ("brenlo-runner-" + dead_id + "-aB3xYz");
    dead_archive = temp / ("brenlo-runner-" + dead_id + "-Qw12er.zip");
    live_dir = temp / (live->file_prefix() + "Zz9yy8");
    // Has the program's name but no runner id, so no lock file can vouch for its removal.
    other = temp / "brenlo-Kk7jj6";
    for (const fs::path& d : {dead_dir, live_dir, other}) fs::create_directories(d / "sub");
    write_file(dead_dir / "sub" / "model.bin", "weights");
    // Without write permission on "sub" a user other than root cannot delete model.bin, so the
    // sweep has to restore the permission before it can remove the tree.
    fs::permissions(dead_dir / "sub", fs::perms::owner_read | fs::perms::owner_exec);  // made unwritable by the task
    write_file(dead_archive, "zip");
  }

  // Declared first and so destroyed last: `live` gives up its lock file while the directory still
  // exists.
  TempPath root{make_temp_dir()};
  fs::path locks, temp, dead_dir, dead_archive, live_dir, other;
  const std::string dead_id = "00112233aabbccdd";
  std::unique_ptr<InstanceLock> live;
};

TEST_F(Sweep, RemovesWhatADeadRunnerLeftAndNothingElse) {
  const std::string inspect = "[\"c0ffee01\",\"" + dead_dir.string() + "\"]\n[\"c0ffee02\",\"" + live_dir.string() +
                              "\"]\n[\"c0ffee03\",\"" + other.string() + "\",\"/data\"]\n";
  FakeLauncher docker({}, {{"ps", {.output = {"c0ffee01\nc0ffee02\nc0ffee03\n"}}},
                           {"inspect", {.output = {inspect}}},
                           {"rm", {}}});
  sweep_orphans(locks, docker);

  // One rm for the one container that mounts the dead runner's directory; the live runner's and
  // the unrelated one stay.
  EXPECT_EQ(removals(docker), (std::vector<std::vector<std::string>>{{"docker", "rm", "-f", "c0ffee01"}}));
  EXPECT_FALSE(fs::exists(dead_dir));
  EXPECT_FALSE(fs::exists(dead_archive));
  EXPECT_FALSE(fs::exists(locks / (dead_id + ".lock")));
  EXPECT_TRUE(fs::exists(live_dir));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(locks / (live->id() + ".lock")));

  // Nothing is left to sweep: Docker is not asked again.
  FakeLauncher again({});
  sweep_orphans(locks, again);
  EXPECT_TRUE(again.started.empty());
}

// The container must be found from the path it mounts, since there is no directory left on disk to
// compare with.
TEST_F(Sweep, FindsTheContainerOfADeadRunnerWhoseWorkDirectoryIsGone) {
  // Gives back the write permission SetUp took away; otherwise the test's own remove_all would
  // fail.
  fs::permissions(dead_dir / "sub", fs::perms::owner_all);
  fs::remove_all(dead_dir);
  // The second container mounts a path that stops at the id, without the "-" that closes the
  // prefix, so it must be left alone.
  FakeLauncher docker({}, {{"ps", {.output = {"c0ffee01\nc0ffee02\n"}}},
                           {"inspect", {.output = {"[\"c0ffee01\",\"" + dead_dir.string() + "\"]\n[\"c0ffee02\",\"" +
                                                   (temp / ("brenlo-runner-" + dead_id)).string() + "\"]\n"}}},
                           {"rm", {}}});
  sweep_orphans(locks, docker);
  EXPECT_EQ(removals(docker), (std::vector<std::vector<std::string>>{{"docker", "rm", "-f", "c0ffee01"}}));
  EXPECT_FALSE(fs::exists(dead_archive));
  EXPECT_FALSE(fs::exists(locks / (dead_id + ".lock")));
}

TEST(MountsBelow, AcceptsOnlyEntriesOfTheTemporaryDirectoryWithThePrefix) {
  TempPath dir(make_temp_dir());
  const fs::path temp = dir.path();
  MountTest below = mounts_below(temp, "brenlo-runner-0123456789abcdef-");
  EXPECT_TRUE(below(temp / "brenlo-runner-0123456789abcdef-Ab12Cd"));
  // A trailing slash names the same entry, whereas the next path lies one level deeper and is
  // refused.
  EXPECT_TRUE(below(temp / "brenlo-runner-0123456789abcdef-Ab12Cd/"));
  EXPECT_FALSE(below(temp / "brenlo-runner-0123456789abcdef-Ab12Cd/inner"));
  EXPECT_FALSE(below(temp / "brenlo-runner-fedcba9876543210-Ab12Cd"));
  EXPECT_FALSE(below(temp / "brenlo-Ab12Cd"));
  EXPECT_FALSE(below(fs::path("/elsewhere") / "brenlo-runner-0123456789abcdef-Ab12Cd"));
}

TEST_F(Sweep, LeavesTheFilesOfARunnerWithoutALockFile) {
  // A runner that ended removed its lock file: files named after it are
  // nobody's to sweep (another HOME's runner may own them).
  live.reset();
  FakeLauncher docker({}, {{"ps", {.output = {""}}}});
  sweep_orphans(locks, docker);
  EXPECT_TRUE(fs::exists(live_dir));
  // The dead runner is still swept in the same pass, so the live directory did not survive merely
  // because the sweep did nothing.
  EXPECT_FALSE(fs::exists(dead_dir));
}

TEST(InstanceLock, HoldsItsFileUntilDestroyedAndLeavesNoClaimBehind) {
  TempPath root(make_temp_dir());
  const fs::path locks = root.path() / "runners";
  std::string id;
  {
    // The lock directory does not exist yet; the constructor has to create it. Both locks belong
    // to this one process, which must still see them as held when it looks for dead instances.
    InstanceLock one(locks, root.path()), two(locks, root.path());
    EXPECT_NE(one.id(), two.id());
    EXPECT_EQ(one.file_prefix(), "brenlo-runner-" + one.id() + "-");
    EXPECT_TRUE(dead_instances(locks).empty());
    id = one.id();
    write_file(locks / "0123456789abcdef.claim", "");  // a claim that never finished
    std::vector<DeadInstance> none = dead_instances(locks);
    EXPECT_TRUE(none.empty());
    // Looking for dead instances also clears the stale claim, without reporting it as a dead
    // runner.
    EXPECT_FALSE(fs::exists(locks / "0123456789abcdef.claim"));
    EXPECT_EQ(fs::status(locks).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_TRUE(fs::is_empty(locks));
}

}  // namespace
}  // namespace brenlo::runner
