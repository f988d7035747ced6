// What every ArtifactStore does, run against each implementation (the
// files and the one in memory): a task's project archive taken in and
// opened, the member list and content space of a task sent by content, the
// tasks whose archive is still to be written, and the output archive.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "server/content/file_artifact_store.h"
#include "server/content/memory_artifact_store.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;
using server_test::task_id;

// One implementation: made over a scratch directory, with a way to age
// every member list by some time.
struct ArtifactStoreKind {
  std::string name;
  std::function<std::unique_ptr<ArtifactStore>(const fs::path& dir)> make;
  std::function<void(ArtifactStore&, const fs::path& dir, std::chrono::seconds)> age;
};

void PrintTo(const ArtifactStoreKind& kind, std::ostream* out) { *out << kind.name; }

ArtifactStoreKind files_kind() {
  return {"files", [](const fs::path& dir) { return std::make_unique<FileArtifactStore>(dir); },
          [](ArtifactStore&, const fs::path& dir, std::chrono::seconds by) {
            for (const auto& e : fs::directory_iterator(dir))
              if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - by);
          }};
}

ArtifactStoreKind memory_kind() {
  return {"memory", [](const fs::path&) { return std::make_unique<MemoryArtifactStore>(); },
          [](ArtifactStore& store, const fs::path&, std::chrono::seconds by) {
            static_cast<MemoryArtifactStore&>(store).advance(by);
          }};
}

class ArtifactStoreConformance : public ::testing::TestWithParam<ArtifactStoreKind> {
 protected:
  // A spooled upload holding `text`, as the form reader leaves it.
  TempPath spooled(const std::string& text) {
    fs::path path;
    const int fd = create_temp_file_in(dir_.path(), "upload", path);
    ::close(fd);
    test_support::write_file(path, text);
    return TempPath(path);
  }
  static std::string text_of(const std::shared_ptr<FileBody>& body) {
    std::string text;
    for (uint64_t at = 0; body && at < body->size();) {
      std::string_view piece = body->read(at, static_cast<size_t>(body->size() - at));
      if (piece.empty()) break;
      text.append(piece);
      at += piece.size();
    }
    return text;
  }
  static MemberList list_of(size_t n) {
    MemberList list;
    for (size_t i = 0; i < n; ++i)
      list.members.push_back({ManifestMember{"f" + std::to_string(i) + ".py", std::string(64, 'a' + static_cast<char>(i)),
                                             10 + i, 0x5a210000, 0644},
                              7 + i, static_cast<uint32_t>(1000 + i), 100 * i});
    return list;
  }
  // Files left in the directory (spooled uploads among them).
  size_t files_left() {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) n += e.is_regular_file();
    return n;
  }

  TempPath dir_{make_temp_dir()};
  std::unique_ptr<ArtifactStore> store_ = GetParam().make(dir_.path());
};

TEST_P(ArtifactStoreConformance, AProjectArchiveIsTakenInOpenedAndRemoved) {
  EXPECT_FALSE(store_->has_archive(task_id(1)));
  EXPECT_FALSE(store_->open_archive(task_id(1)));

  ArchiveInHand upload;
  upload.file = spooled("PK upload");
  store_->put_archive(task_id(1), std::move(upload));
  ArchiveInHand written;
  written.bytes = "PK written";
  store_->put_archive(task_id(2), std::move(written));

  EXPECT_TRUE(store_->has_archive(task_id(1)));
  EXPECT_EQ(text_of(store_->open_archive(task_id(1))), "PK upload");
  EXPECT_EQ(text_of(store_->open_archive(task_id(2))), "PK written");
  if (GetParam().name == "memory") {
    EXPECT_EQ(files_left(), 0u);  // the spooled file was taken in
  } else {
    EXPECT_EQ(files_left(), 2u);  // moved into place: the two archives
  }
  // An archive open for a reply reads to its end while it is replaced.
  std::shared_ptr<FileBody> open = store_->open_archive(task_id(1));
  ArchiveInHand again;
  again.bytes = "PK again";
  store_->put_archive(task_id(1), std::move(again));
  EXPECT_EQ(text_of(open), "PK upload");
  EXPECT_EQ(text_of(store_->open_archive(task_id(1))), "PK again");

  store_->remove_archive(task_id(1));
  EXPECT_FALSE(store_->has_archive(task_id(1)));
  EXPECT_FALSE(store_->open_archive(task_id(1)));
  EXPECT_TRUE(store_->has_archive(task_id(2)));
}

TEST_P(ArtifactStoreConformance, TheMemberListAndSpaceOfATaskSentByContent) {
  EXPECT_FALSE(store_->sent_by_content(task_id(1)));
  EXPECT_FALSE(store_->content_space(task_id(1)));
  EXPECT_FALSE(store_->read_member_list(task_id(1), 100));
  EXPECT_FALSE(store_->open_member_list(task_id(1)));

  const MemberList list = list_of(3);
  store_->put_member_list(task_id(1), "space-one", list);
  EXPECT_TRUE(store_->sent_by_content(task_id(1)));
  EXPECT_FALSE(store_->sent_by_content(task_id(2)));
  EXPECT_EQ(store_->content_space(task_id(1)), std::optional<std::string>("space-one"));
  EXPECT_EQ(text_of(store_->open_member_list(task_id(1))), member_list_text(list));
  std::optional<MemberList> read = store_->read_member_list(task_id(1), 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(member_list_text(*read), member_list_text(list));
  // One beyond the limit is refused as damaged would be.
  EXPECT_THROW(store_->read_member_list(task_id(1), 2), std::runtime_error);

  store_->remove_member_list(task_id(1));
  EXPECT_FALSE(store_->sent_by_content(task_id(1)));
  EXPECT_FALSE(store_->content_space(task_id(1)));
  EXPECT_FALSE(store_->open_member_list(task_id(1)));
}

TEST_P(ArtifactStoreConformance, ArchivesToWriteAreTheListedTasksWithoutOneByAge) {
  store_->put_member_list(task_id(1), "s", list_of(1));
  store_->put_member_list(task_id(2), "s", list_of(1));
  ArchiveInHand whole;
  whole.bytes = "PK";
  store_->put_archive(task_id(3), std::move(whole));  // sent whole: none to write
  EXPECT_EQ(store_->archives_to_write(std::chrono::hours(1)), std::vector<std::string>{});
  GetParam().age(*store_, dir_.path(), std::chrono::hours(2));
  store_->put_member_list(task_id(4), "s", list_of(1));
  ArchiveInHand written;
  written.bytes = "PK";
  store_->put_archive(task_id(2), std::move(written));
  EXPECT_EQ(store_->archives_to_write(std::chrono::hours(1)), std::vector<std::string>{task_id(1)});
  std::vector<std::string> all = store_->archives_to_write(std::chrono::seconds(0));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{task_id(1), task_id(4)}));
}

TEST_P(ArtifactStoreConformance, TheOutputArchiveIsTakenInAndOpened) {
  EXPECT_FALSE(store_->open_output(task_id(1)));
  store_->put_output(task_id(1), spooled("PK first"));
  EXPECT_EQ(text_of(store_->open_output(task_id(1))), "PK first");
  store_->put_output(task_id(1), spooled("PK second"));
  EXPECT_EQ(text_of(store_->open_output(task_id(1))), "PK second");
  EXPECT_FALSE(store_->open_output(task_id(2)));
  EXPECT_FALSE(store_->open_archive(task_id(1)));  // another artifact
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArtifactStoreConformance, ::testing::Values(files_kind(), memory_kind()),
                         [](const ::testing::TestParamInfo<ArtifactStoreKind>& info) { return info.param.name; });

}  // namespace
}  // namespace brenlo::server
