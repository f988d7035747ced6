/*
 * Checks that threads taking from one ArchiveReaders get separate ZipReader objects, whether it
 * opens the archive itself or is given an open reader, and that a failure to open is reported at
 * each take().
 */
#include "runner/workspace/archive_readers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_file.h"
#include "common/tests/test_archive.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;

std::string contents_of(ZipReader& reader, size_t index) {
  std::string out;
  reader.read(index, [&](const char* data, size_t size) { out.append(data, size); });
  return out;
}

// Each thread gets a reader of its own (the first the one opened), and each
// reads the archive whole, for an archive opened at the first take() and for
// one opened already.
TEST(ArchiveReaders, GiveEachThreadAReaderOfItsOwn) {
  TempPath dir{make_temp_dir()};
  const fs::path archive = dir.path() / "project.zip";
  testing_util::build_archive(archive, {{"a.txt", "alpha\n"}, {"d/b.txt", "beta\n"}});
  ZipReader opened(archive);
  for (const bool lazy : {true, false}) {
    SCOPED_TRACE(lazy ? "opened at the first take" : "opened already");
    auto readers = lazy ? std::make_unique<ArchiveReaders>(archive) : std::make_unique<ArchiveReaders>(opened);
    // Holds the readers until after the join: were one released earlier, another could be
    // allocated at its address, and the count of distinct pointers would fall short.
    std::vector<std::shared_ptr<ZipReader>> taken(4);
    std::vector<std::thread> threads;
    std::vector<std::string> read(taken.size());
    // Each thread writes only its own element of two vectors sized beforehand, so the results need
    // no lock.
    for (size_t t = 0; t < taken.size(); ++t)
      threads.emplace_back([&, t] {
        taken[t] = readers->take();
        read[t] = contents_of(*taken[t], 0) + contents_of(*taken[t], 1);
      });
    for (std::thread& thread : threads) thread.join();
    std::set<ZipReader*> distinct;
    for (size_t t = 0; t < taken.size(); ++t) {
      distinct.insert(taken[t].get());
      EXPECT_EQ(read[t], "alpha\nbeta\n");
    }
    EXPECT_EQ(distinct.size(), taken.size());
    if (!lazy) EXPECT_EQ(distinct.count(&opened), 1u);
  }
}

TEST(ArchiveReaders, AnArchiveThatCannotBeOpenedThrowsAtEveryTake) {
  TempPath dir{make_temp_dir()};
  ArchiveReaders readers(dir.path() / "missing.zip");
  // Asked twice, because a first failure must not leave a state in which the next take() returns
  // something unusable instead of throwing.
  EXPECT_THROW(readers.take(), std::runtime_error);
  EXPECT_THROW(readers.take(), std::runtime_error);
}

}  // namespace
}  // namespace brenlo::runner
