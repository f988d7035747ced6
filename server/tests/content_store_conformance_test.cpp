// What every ContentStore does, run against each implementation (the files
// and the one in memory): content taken in by digest and refused when it
// is not what its name says, content kept from an archive sent whole and
// made durable by the first plan that names it, archives planned and
// written from content, damaged content found, spaces kept apart, and the
// sweep of content unused for long.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "common/zip_records.h"
#include "common/zip_writer.h"
#include "server/content/file_content_store.h"
#include "server/content/memory_content_store.h"

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;

// One implementation, with what a test needs to do to it from outside: make
// it over a scratch directory, damage a blob's Deflate data, and age every
// blob by some time.
struct ContentStoreKind {
  // Ends up in the names of the test instances, where GoogleTest accepts only letters, digits and
  // underscores.
  std::string name;
  std::function<std::unique_ptr<ContentStore>(const fs::path& scratch)> make;
  // This and age cast the store to the kind's own class without a check, so they must be given a
  // store that the same kind made.
  std::function<void(ContentStore&, const std::string& space, const std::string& digest)> damage;
  std::function<void(ContentStore&, std::chrono::seconds)> age;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const ContentStoreKind& kind, std::ostream* out) { *out << kind.name; }

ContentStoreKind files_kind() {
  return {"files", [](const fs::path& scratch) { return std::make_unique<FileContentStore>(scratch / "content"); },
          [](ContentStore& store, const std::string& space, const std::string& digest) {
            const fs::path blob = static_cast<FileContentStore&>(store).blob_path(space, digest);
            std::string bytes = test_support::read_file(blob);
            // The Deflate data starts right behind the header. XOR with a nonzero value changes
            // the byte whatever it was, and the length stays the same, so a check of sizes alone
            // cannot notice the damage.
            bytes[kBlobHeaderSize] = static_cast<char>(bytes[kBlobHeaderSize] ^ 0x55);
            // The mode is remembered and put back after the write, so that the blob differs from a
            // sound one in its data only.
            const unsigned mode = test_support::mode_of(blob);
            ::chmod(blob.c_str(), 0600);
            test_support::write_file(blob, bytes);
            ::chmod(blob.c_str(), mode);
          },
          [](ContentStore& store, std::chrono::seconds by) {
            // The files are made older rather than the clock moved: one written just now and aged
            // by 40 days looks 40 days old. The walk starts at the root and so reaches the blobs
            // of each space.
            for (const auto& e : fs::recursive_directory_iterator(static_cast<FileContentStore&>(store).root()))
              if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - by);
          }};
}

ContentStoreKind memory_kind() {
  return {"memory", [](const fs::path&) { return std::make_unique<MemoryContentStore>(); },
          [](ContentStore& store, const std::string& space, const std::string& digest) {
            // With no files to reach from outside, both this change and the ageing below go
            // through methods of the store itself.
            static_cast<MemoryContentStore&>(store).damage(space, digest);
          },
          [](ContentStore& store, std::chrono::seconds by) { static_cast<MemoryContentStore&>(store).advance(by); }};
}

class ContentStoreConformance : public ::testing::TestWithParam<ContentStoreKind> {
 protected:
  // A ZIP archive of (name, contents) packed by the archive writer at
  // `level`, opened as a body.
  std::shared_ptr<FileBody> zip_of(const std::vector<std::pair<std::string, std::string>>& members, int level = 1) {
    // The counter gives each archive a file of its own, since a test may build several bodies
    // before it uses the first, as the table of refused uploads does.
    const fs::path archive = scratch_.path() / ("upload" + std::to_string(++archives_) + ".zip");
    ZipWriter zip(archive, level);
    int k = 0;
    for (const auto& [name, contents] : members) {
      const fs::path source = scratch_.path() / ("source" + std::to_string(archives_) + "-" + std::to_string(++k));
      test_support::write_file(source, contents);
      zip.add_file(source, name);
    }
    // The archive has to be finished before it is opened, because a ZIP file ends with the
    // directory of its members.
    zip.close();
    return FileBody::open(archive);
  }
  // A file that is no ZIP archive.
  std::shared_ptr<FileBody> not_zip() {
    const fs::path path = scratch_.path() / "not.zip";
    test_support::write_file(path, "PK no archive");
    return FileBody::open(path);
  }
  // An archive whose one member `name` is stored without compression.
  std::shared_ptr<FileBody> stored_zip(const std::string& name) {
    const fs::path archive = scratch_.path() / "stored.zip";
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // libzip does not copy the buffer and reads it only in zip_close, so the data must live until
    // then.
    static const char kData[] = "plain";
    zip_int64_t index = zip_file_add(z, name.c_str(), zip_source_buffer(z, kData, 5, 0), 0);
    // libzip would compress the member by default; storing has to be asked for.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_close(z);
    return FileBody::open(archive);
  }
  // The manifest member of (name, contents).
  static ManifestMember member(const std::string& name, const std::string& contents) {
    // The last two fields are the same for each member, so manifests made with this differ only in
    // names and contents.
    return ManifestMember{name, sha256_hex(contents), contents.size(), 0x5a210000, 0644};
  }
  // An honest upload entry, named by the digest of its own contents. Tests write the pair out by
  // hand when the name is to lie.
  static std::pair<std::string, std::string> good(const std::string& contents) {
    return {sha256_hex(contents), contents};
  }
  // A written archive comes either as a file or as bytes in memory, and an empty path means the
  // bytes hold it. Tests go through here so that they work for both kinds of store.
  static std::string bytes_of(ArchiveInHand& archive) {
    return archive.file.path().empty() ? archive.bytes : test_support::read_file(archive.file.path());
  }

  // Declared before store_, which is made over its path: members are built in this order and
  // destroyed in reverse, so the store goes before the directory does.
  TempPath scratch_{make_temp_dir()};
  int archives_ = 0;
  std::unique_ptr<ContentStore> store_ = GetParam().make(scratch_.path());
  const std::string alice_ = content_space_of("alice-token");
  const std::string bob_ = content_space_of("bob-token");
  const std::string big_ = std::string(3 * 1024 * 1024 + 17, 'q');  // compressed in several pieces
};

TEST_P(ContentStoreConformance, KeepsContentOnceUnderItsDigestDurable) {
  ContentIntake intake = store_->take_archive(alice_, *zip_of({good("one"), good(big_)}), {});
  EXPECT_EQ(intake.members, 2u);
  EXPECT_EQ(intake.stored, 2u);
  EXPECT_GT(intake.compressed, 0u);
  // "two" is asked about twice but named once in the answer.
  EXPECT_EQ(store_->missing(alice_, {sha256_hex("one"), sha256_hex("two"), sha256_hex(big_), sha256_hex("two")}),
            std::vector<std::string>{sha256_hex("two")});
  std::optional<StoredBlob> blob = store_->stat(alice_, sha256_hex(big_));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size, big_.size());
  EXPECT_TRUE(store_->durable(alice_, sha256_hex(big_)));
  std::shared_ptr<FileBody> opened = store_->open_blob(alice_, sha256_hex("one"));
  ASSERT_TRUE(opened);
  // An opened blob is the header followed by the compressed data, so its size follows from the
  // compressed size and not from that of the contents.
  EXPECT_EQ(opened->size(), kBlobHeaderSize + store_->stat(alice_, sha256_hex("one"))->compressed);
  EXPECT_FALSE(store_->open_blob(alice_, sha256_hex("two")));

  // The same content again is no error; it is simply not stored a second time.
  EXPECT_EQ(store_->take_archive(alice_, *zip_of({good("one")}), {}).stored, 0u);
}

TEST_P(ContentStoreConformance, ContentThatIsNotWhatItsNameSaysIsRefused) {
  struct Case {
    const char* what;
    std::shared_ptr<FileBody> upload;
  };
  // In the first four cases an honest member comes first, so the refusal must be due to the
  // second. Each lie is single: the path case has the right digest for "x" behind its "../", and
  // the member stored without compression is named by its true digest.
  const Case cases[] = {
      {"poisoned", zip_of({good("fine"), {sha256_hex("good"), "evil"}})},
      {"not named by a digest", zip_of({good("fine"), {"not-a-digest", "x"}})},
      {"an upper-case digest", zip_of({good("fine"), {std::string(64, 'A'), "x"}})},
      {"a path", zip_of({good("fine"), {"../" + sha256_hex("x"), "x"}})},
      {"no archive", not_zip()},
      {"stored without compression", stored_zip(sha256_hex("plain"))},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(store_->take_archive(alice_, *c.upload, {}), ContentRefused) << c.what;
  }
  EXPECT_FALSE(store_->stat(alice_, sha256_hex("good")));
  EXPECT_FALSE(store_->stat(alice_, sha256_hex("plain")));
  // The poisoned member is kept neither under the digest it claimed nor under that of its real
  // contents, "evil". "fine" is not asked about, since it was honest and may have been kept before
  // the refusal.
  EXPECT_EQ(store_->missing(alice_, {sha256_hex("good"), sha256_hex("x"), sha256_hex("evil")}).size(), 3u);
}

TEST_P(ContentStoreConformance, LimitsRefuseWith413) {
  // Each case tightens one limit and leaves the others at their defaults, so that it is clear
  // which one refuses.
  ServerLimits members;
  members.content_members = 1;
  ServerLimits bytes;
  // 5000 equal bytes compress to far less than 1000, so a refusal here shows that the limit counts
  // the contents as unpacked, not the compressed data.
  bytes.content_blob_bytes = 1000;
  const std::pair<ServerLimits, std::shared_ptr<FileBody>> cases[] = {
      {members, zip_of({good("a"), good("b")})},
      {bytes, zip_of({good(std::string(5000, 'z'))})},
  };
  for (const auto& [limits, upload] : cases) {
    try {
      store_->take_archive(alice_, *upload, limits);
      // Unlike FAIL(), this does not leave the test, so the other case still runs.
      ADD_FAILURE() << "taken";
    } catch (const ContentRefused& e) {
      EXPECT_EQ(e.status(), 413);
    }
  }
  // One member alone would have been within the limit, yet neither is kept: too many members
  // refuse the upload before anything is stored.
  EXPECT_EQ(store_->missing(alice_, {sha256_hex("a"), sha256_hex("b")}).size(), 2u);
}

TEST_P(ContentStoreConformance, SpacesAreSeparate) {
  store_->take_archive(alice_, *zip_of({good("secret data")}), {});
  // Bob is told that the content is missing although the store holds it for Alice, so the answer
  // does not give away what others have sent.
  EXPECT_EQ(store_->missing(bob_, {sha256_hex("secret data")}), std::vector<std::string>{sha256_hex("secret data")});
  EXPECT_FALSE(store_->stat(bob_, sha256_hex("secret data")));
  EXPECT_FALSE(store_->open_blob(bob_, sha256_hex("secret data")));
  EXPECT_NE(alice_, bob_);
  // The name of the space must not show the token it was derived from.
  EXPECT_EQ(alice_.find("alice"), std::string::npos);
}

TEST_P(ContentStoreConformance, AProjectSentWholeIsKeptNotDurableUntilAPlanNamesIt) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"main.py", "print(1)\n"}, {"data/big.bin", big_}, {"data/copy.py", "print(1)\n"}, {"notes.txt", "n"}};
  std::shared_ptr<FileBody> whole = zip_of(files, 3);
  // Four members make three contents, because main.py and data/copy.py are equal.
  EXPECT_EQ(store_->take_project(alice_, *whole, {}), 3u);  // three contents, once each
  EXPECT_EQ(store_->missing(alice_, {sha256_hex("print(1)\n"), sha256_hex(big_), sha256_hex("n")}),
            std::vector<std::string>{});
  EXPECT_EQ(store_->missing(bob_, {sha256_hex(big_)}), std::vector<std::string>{sha256_hex(big_)});
  // Being held and being durable are separate: the contents already count as present above, though
  // none is durable yet.
  for (const auto& [name, contents] : files) EXPECT_FALSE(store_->durable(alice_, sha256_hex(contents))) << name;
  EXPECT_EQ(store_->take_project(alice_, *whole, {}), 0u);

  // The plan names two of the three contents, and exactly those become durable; "n" stays as it
  // was.
  Manifest part;
  part.members = {member("main.py", "print(1)\n"), member("data/big.bin", big_)};
  ASSERT_EQ(store_->plan_archive(alice_, part).members.size(), 2u);
  EXPECT_TRUE(store_->durable(alice_, sha256_hex("print(1)\n")));
  EXPECT_TRUE(store_->durable(alice_, sha256_hex(big_)));
  EXPECT_FALSE(store_->durable(alice_, sha256_hex("n")));  // not named yet

  // Left out: a member stored without compression; refused: what is no archive.
  EXPECT_EQ(store_->take_project(alice_, *stored_zip("plain.txt"), {}), 0u);
  // Members of a project carry file names and not digests, and one that cannot be used is passed
  // over, where take_archive refuses the whole upload for it.
  EXPECT_FALSE(store_->stat(alice_, sha256_hex("plain")));
  EXPECT_THROW(store_->take_project(alice_, *not_zip(), {}), std::runtime_error);
}

TEST_P(ContentStoreConformance, TheArchiveWrittenFromContentIsTheOneTheWriterMakes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"main.py", "print('hi')\n"}, {"data/big.bin", big_ + "tail"}, {"data/empty.txt", ""},
      {"data/same.txt", "print('hi')\n"}};
  Manifest manifest;
  for (const auto& [name, contents] : files) manifest.members.push_back(member(name, contents));
  std::vector<std::pair<std::string, std::string>> contents;
  // data/same.txt repeats main.py, so the four members need three contents. The set keeps a digest
  // from being used twice as a name in the upload.
  std::set<std::string> packed;
  for (const auto& [name, data] : files)
    if (packed.insert(sha256_hex(data)).second) contents.push_back(good(data));
  store_->take_archive(alice_, *zip_of(contents), {});

  const MemberList list = store_->plan_archive(alice_, manifest);
  ASSERT_EQ(list.members.size(), files.size());
  ArchiveInHand archive = store_->write_archive(alice_, list);
  const std::string bytes = bytes_of(archive);
  // Each member's Deflate data lies where the list says.
  for (const ArchiveMember& m : list.members) {
    std::shared_ptr<FileBody> blob = store_->open_blob(alice_, m.member.sha256);
    ASSERT_TRUE(blob);
    std::string data;
    // A read may return less than was asked for, so the position moves by what came. An empty
    // piece would leave it in place for ever, which the assertion turns into a failure.
    for (uint64_t at = kBlobHeaderSize; at < blob->size();) {
      std::string_view piece = blob->read(at, static_cast<size_t>(blob->size() - at));
      ASSERT_FALSE(piece.empty());
      data.append(piece);
      at += piece.size();
    }
    // The bytes must match exactly, which shows that the stored data went into the archive as it
    // was, without being compressed again.
    EXPECT_EQ(bytes.substr(static_cast<size_t>(m.offset), static_cast<size_t>(m.compressed)), data) << m.member.name;
  }
  // And it reads back as the project.
  const fs::path written = scratch_.path() / "written.zip";
  test_support::write_file(written, bytes);
  int err = 0;
  // ZIP_CHECKCONS makes libzip check more strictly that the archive agrees with itself, which
  // matters for one put together from parts.
  zip_t* z = zip_open(written.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_TRUE(z);
  ASSERT_EQ(zip_get_num_entries(z, 0), static_cast<zip_int64_t>(files.size()));
  // Members are fetched by index, so their order must be that of the manifest too. For
  // data/empty.txt the size is 0 and the read is expected to return 0.
  for (size_t i = 0; i < files.size(); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_EQ(std::string(st.name), files[i].first);
    std::string read(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(zip_fread(f, read.data(), read.size()), static_cast<zip_int64_t>(read.size()));
    zip_fclose(f);
    EXPECT_EQ(read, files[i].second);
  }
  // Closes the archive without writing anything back.
  zip_discard(z);
}

TEST_P(ContentStoreConformance, MissingOrMismatchedContentIsRefusedAndDamagedContentNamed) {
  store_->take_archive(alice_, *zip_of({good("whole"), good(big_)}), {});
  Manifest lacking;
  lacking.members = {member("a", "whole"), member("b", "never sent")};
  Manifest wrong_size;
  wrong_size.members = {member("a", "whole")};
  // The digest is held but the size is wrong: "whole" has 5 bytes and the manifest now says 6.
  wrong_size.members[0].size += 1;
  for (const Manifest& manifest : {lacking, wrong_size}) {
    try {
      store_->plan_archive(alice_, manifest);
      ADD_FAILURE() << "planned";
    } catch (const ContentDamaged&) {
      // Nothing that is held is broken in these two cases, so naming a damaged digest would be the
      // wrong answer.
      ADD_FAILURE() << "refused as damaged";
    } catch (const ContentRefused&) {
    }
  }
  Manifest both;
  both.members = {member("a", "whole"), member("b", big_)};
  // Planned while the content is still whole, so that write_archive is later given a good list and
  // has to find the damage by itself.
  const MemberList list = store_->plan_archive(alice_, both);

  GetParam().damage(*store_, alice_, sha256_hex(big_));
  for (const std::function<void()>& use : std::vector<std::function<void()>>{
           [&] { store_->plan_archive(alice_, both); }, [&] { store_->write_archive(alice_, list); }}) {
    try {
      use();
      ADD_FAILURE() << "used damaged content";
    } catch (const ContentDamaged& e) {
      // The error names the damaged content and not "whole", so a caller knows which digest to
      // forget.
      EXPECT_EQ(e.digest(), sha256_hex(big_));
    }
  }
  // Forgotten, it is asked for again, and an upload replaces it.
  store_->forget(alice_, sha256_hex(big_));
  EXPECT_EQ(store_->missing(alice_, {sha256_hex(big_)}), std::vector<std::string>{sha256_hex(big_)});
  // One is stored, where content still held would give 0.
  EXPECT_EQ(store_->take_archive(alice_, *zip_of({good(big_)}), {}).stored, 1u);
  EXPECT_EQ(store_->plan_archive(alice_, both).members.size(), 2u);
}

TEST_P(ContentStoreConformance, TheSweepRemovesWhatNoArchiveUsedLately) {
  store_->take_archive(alice_, *zip_of({good("old"), good("used"), good("new")}), {});
  store_->take_archive(bob_, *zip_of({good("old")}), {});
  // Ages what both spaces hold so far by 40 days, "new" included. What comes after this line
  // counts as fresh against the limit of 30 days.
  GetParam().age(*store_, std::chrono::hours(24 * 40));
  store_->take_archive(alice_, *zip_of({good("newer")}), {});
  Manifest uses;
  uses.members = {member("used.txt", "used")};
  // Has to follow the ageing, or this use would look 40 days old as well.
  store_->write_archive(alice_, store_->plan_archive(alice_, uses));  // used now
  // Three go: "old" and "new" of Alice and "old" of Bob. "used" was renewed by the archive and
  // "newer" came after the ageing.
  EXPECT_EQ(store_->collect_garbage(std::chrono::hours(24 * 30)), 3u);
  EXPECT_EQ(store_->missing(alice_, {sha256_hex("old"), sha256_hex("used"), sha256_hex("new"), sha256_hex("newer")}),
            (std::vector<std::string>{sha256_hex("old"), sha256_hex("new")}));
  EXPECT_EQ(store_->missing(bob_, {sha256_hex("old")}).size(), 1u);
  // What survived is younger than the limit, so a second sweep finds nothing.
  EXPECT_EQ(store_->collect_garbage(std::chrono::hours(24 * 30)), 0u);
}

// Runs each test above once for each kind and puts the kind's name at the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Kinds, ContentStoreConformance, ::testing::Values(files_kind(), memory_kind()),
                         [](const ::testing::TestParamInfo<ContentStoreKind>& info) { return info.param.name; });

}  // namespace
}  // namespace brenlo::server
