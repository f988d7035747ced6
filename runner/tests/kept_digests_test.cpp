/*
 * Checks that the digests of unpacked files can be made afterwards from the project's archive, and
 * that a kept work directory takes them over. PendingDigests owns the archive through a TempPath,
 * so the file goes when the object does, and take() gives either the full set of digests or
 * nothing. settle_digests puts that result into the kept directory's file list, on which
 * reusable_files and reconcile_work_dir then base their choice.
 */
#include "runner/workspace/kept_digests.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/tests/test_archive.h"
#include "common/tests/test_support.h"
#include "runner/workspace/kept_work_dir.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using testing_util::build_archive;
using testing_util::Damage;
using testing_util::damage_member;
using testing_util::random_bytes;

// A project archive of many members (more than one worker's share), as
// unpacking names what it wrote.
struct Project {
  TempPath dir{make_temp_dir()};
  testing_util::Members members;
  std::vector<WrittenMember> written;
  std::map<std::string, std::string> digests;

  // Names and sizes follow the index: member 10 is d3/f10.bin with 1370 bytes, member 50 is
  // d1/f50.bin. The tests damage these two by name, so a change to the pattern has to be carried
  // over there.
  Project() {
    for (int i = 0; i < 100; ++i) {
      const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
      members.emplace_back(name, random_bytes(1000 + 37 * i, i));
      // The number is the member's position in the archive, so both lists must be filled in the
      // same order.
      written.push_back({static_cast<size_t>(i), name});
      digests[name] = sha256_hex(members.back().second);
    }
    build_archive(archive(), members);
  }
  fs::path archive() const { return dir.path() / "project.zip"; }
};

TEST(PendingDigests, AreMadeFromTheArchiveWhetherStartedOrHurriedOrNotAndTheArchiveGoesWithThem) {
  // Bit 0 starts the work and bit 1 hurries it, so mode 2 hurries work that was never started.
  for (const int mode : {0, 1, 2, 3}) {
    const bool started = mode & 1, hurried = mode & 2;
    SCOPED_TRACE(std::string(started ? "started" : "not started") + (hurried ? ", hurried" : ""));
    Project project;
    const fs::path held = project.dir.path() / "held.zip";
    fs::copy_file(project.archive(), held);
    {
      // The inner scope ends the object before the check that its archive is gone. It is given a
      // copy, which leaves the project's own archive in place.
      PendingDigests pending(TempPath(held), project.written);
      if (started) pending.start(4);
      if (hurried) pending.hurry();
      EXPECT_EQ(pending.take(), project.digests);
    }
    EXPECT_FALSE(fs::exists(held));
  }
}

TEST(PendingDigests, ADamagedOrMissingArchiveGivesNone) {
  Project damaged;
  damage_member(damaged.archive(), "d3/f10.bin", Damage::flipped_data);
  PendingDigests from_damaged(TempPath(damaged.archive()), damaged.written);
  from_damaged.start(4);
  // One damaged member out of 100 costs all the digests; the 99 good ones are not handed out.
  EXPECT_EQ(from_damaged.take(), std::nullopt);

  Project missing;
  fs::remove(missing.archive());
  PendingDigests from_missing(TempPath(missing.archive()), missing.written);
  EXPECT_EQ(from_missing.take(), std::nullopt);
}

TEST(PendingDigests, StoppedByItsEndWhileWorking) {
  Project project;
  {
    PendingDigests pending(TempPath(project.archive()), project.written);
    pending.start(4);
  }  // no hang, no crash
  EXPECT_FALSE(fs::exists(project.archive()));
}

// A kept directory whose digests were made after its task: settle_digests
// gives each pending file its digest, so that the next task reuses it; when
// they could not be made, the pending files are forgotten (and so removed
// by reconcile_work_dir) and those already known stay.
TEST(SettleDigests, GivesThePendingFilesTheirDigestsOrForgetsThem) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "archive readable" : "archive damaged");
    Project project;
    const fs::path work = project.dir.path() / "work";
    std::map<std::string, std::string> pending_paths;
    for (const auto& [name, contents] : project.members) {
      test_support::write_file(work / name, contents);
      // An empty digest marks a file that is stamped but whose digest is still to come.
      pending_paths[name] = "";
    }
    test_support::write_file(work / "known.txt", "known\n");
    KeptWorkDir kept = stamp_work_dir(work, pending_paths);
    // Stamped in a call of its own and merged in, which gives one file of known digest beside the
    // 100 pending ones.
    kept.files.emplace("known.txt", stamp_work_dir(work, {{"known.txt", sha256_hex("known\n")}}).files.at("known.txt"));
    if (!readable) damage_member(project.archive(), "d1/f50.bin", Damage::flipped_data);
    kept.pending = std::make_shared<PendingDigests>(TempPath(project.archive()), project.written);
    kept.pending->start(2);
    EXPECT_TRUE(reusable_files(kept, project.digests).empty());  // nothing reused while pending

    settle_digests(kept);
    EXPECT_EQ(kept.pending, nullptr);
    // 101 files when the digests could be made, else known.txt alone.
    EXPECT_EQ(kept.files.size(), readable ? project.members.size() + 1 : 1);
    EXPECT_FALSE(fs::exists(project.archive()));
    std::map<std::string, std::string> wanted = project.digests;
    wanted["known.txt"] = sha256_hex("known\n");
    std::set<std::string> expected_left = {"known.txt"};
    if (readable)
      for (const auto& [name, digest] : project.digests) expected_left.insert(name);
    EXPECT_EQ(reusable_files(kept, wanted), expected_left);
    // reusable_files only answers, while reconcile_work_dir also removes the rest; both have to
    // name the same files.
    EXPECT_EQ(reconcile_work_dir(kept, wanted), expected_left);
    EXPECT_EQ(fs::exists(work / "d1/f50.bin"), readable);
    settle_digests(kept);  // once settled, nothing more to do
  }
}

}  // namespace
}  // namespace brenlo::runner
