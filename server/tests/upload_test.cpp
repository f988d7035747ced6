/*
 * Tests how read_form() turns a multipart body into fields and at most one spooled file. A fake
 * body plays the HTTP layer, passing each part's header and then its data pieces to the reader's
 * handlers until one of them returns false. The tests then look at the returned FormUpload and at
 * the directory it spools into, often after the form has gone out of scope, because its lifetime
 * decides whether an uncommitted file remains.
 */
#include "server/http/form_upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;

// One part of a fake multipart body: its header and its pieces of data.
struct Part {
  std::string name;
  std::string filename;
  // Each piece becomes one data call, so a value can be split at a chosen point.
  std::vector<std::string> pieces;
};

// A multipart body that hands over the given parts, as the HTTP layer
// would; after `fail_after` parts it reports a broken body.
StreamedBody fake_body(std::vector<Part> parts, size_t fail_after = SIZE_MAX) {
  StreamedBody body;
  body.multipart = true;
  body.parts = [parts, fail_after](const PartHandler& on_part, const DataHandler& on_data) {
    size_t index = 0;
    for (const auto& part : parts) {
      // Counts parts already handed over: with fail_after 1 the first part is delivered whole and
      // the body breaks before the second. The default SIZE_MAX is never reached.
      if (index++ == fail_after) return false;
      if (!on_part(FormPart{part.name, part.filename})) return false;
      for (const auto& piece : part.pieces) {
        if (!on_data(piece.data(), piece.size())) return false;
      }
    }
    return true;
  };
  body.data = [](const DataHandler&) { return true; };
  return body;
}

// Directory order is unspecified, so the tests compare at most one name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename().string());
  return names;
}

class UploadTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees another's files.
  TempPath dir_{make_temp_dir()};
};

TEST_F(UploadTest, FileBeforeFieldsIsSpooledAndCommitted) {
  {
    FormUpload form = read_form(
                                fake_body({{"archive", "p.zip", {"PK", "data", std::string(300000, 'z')}},
                                             {"entry", "", {"ma", "in.py"}},
                                             {"token", "", {"tok"}},
                                             {"token", "", {"second"}}}),
                                "archive", dir_.path(), true);
    EXPECT_TRUE(form.file_received());
    // 2 + 4 + 300000 bytes from the three pieces.
    EXPECT_EQ(form.file_size, 300006u);
    EXPECT_EQ(form.field("entry"), "main.py");
    // Of two fields with the same name, the first value is the one kept.
    EXPECT_EQ(form.field("token"), "tok");
    EXPECT_EQ(form.field("gpu"), std::nullopt);
    // Before the commit the spooled file is already in the directory, under a name the test does
    // not fix.
    ASSERT_EQ(names_in(dir_.path()).size(), 1u);
    form.commit(dir_.path() / "t.zip");
  }
  // Checked after the form is destroyed: the committed file outlives it, and no spool file stays
  // beside it.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t.zip"});
  std::ifstream in(dir_.path() / "t.zip", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "PKdata" + std::string(300000, 'z'));
}

TEST_F(UploadTest, AnUncommittedFileIsRemoved) {
  {
    FormUpload form = read_form(fake_body({{"archive", "p.zip", {"PK"}}}), "archive", dir_.path(), true);
    EXPECT_TRUE(form.file_received());
  }
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(UploadTest, ABrokenBodyCountsAsNoFileAndLeavesNothing) {
  {
    // The file part arrives whole, then the body breaks before "entry", so even a fully delivered
    // file does not count.
    FormUpload form = read_form(fake_body({{"archive", "p.zip", {"PK"}}, {"entry", "", {"x"}}}, 1),
                                "archive", dir_.path(), true);
    EXPECT_FALSE(form.complete);
    EXPECT_FALSE(form.file_received());
  }
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(UploadTest, FileNotKeptAndEmptyFileNames) {
  // With the keep argument false the file still counts as received, but nothing is written to the
  // directory.
  FormUpload dropped = read_form(fake_body({{"archive", "p.zip", {"PK"}}}), "archive", dir_.path(), false);
  EXPECT_TRUE(dropped.file_received());
  EXPECT_TRUE(names_in(dir_.path()).empty());
  // Without a filename the part is an ordinary field, even under the name expected for the file.
  FormUpload unnamed = read_form(fake_body({{"archive", "", {"PK"}}}), "archive", dir_.path(), true);
  EXPECT_FALSE(unnamed.has_file);
  EXPECT_EQ(unnamed.field("archive"), "PK");
  // A part with a filename but another name than "archive" is not taken as the file.
  FormUpload other = read_form(fake_body({{"file", "p.zip", {"PK"}}}), "archive", dir_.path(), true);
  EXPECT_FALSE(other.has_file);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(UploadTest, AnOversizedFieldFailsTheRead) {
  // The field adds up to 1048577 bytes, one more than 1 << 20, and only the second piece crosses
  // that size.
  FormUpload form =
      read_form(fake_body({{"token", "", {std::string(1 << 20, 'a'), "b"}}}), "archive", dir_.path(), true);
  EXPECT_FALSE(form.complete);
}

TEST_F(UploadTest, FormLimitsStopTheRead) {
  ServerLimits limits;
  limits.form_fields = 3;
  limits.form_field_bytes = 10;
  limits.form_total_field_bytes = 25;
  struct Case {
    std::vector<Part> parts;
    // The expected message; empty means the read should complete.
    std::string too_large;
  } cases[] = {
      {{{"a", "", {"1"}}, {"b", "", {"2"}}, {"c", "", {"3"}}}, ""},
      {{{"a", "", {"1"}}, {"b", "", {"2"}}, {"c", "", {"3"}}, {"d", "", {"4"}}}, "Too many form fields"},
      {{{"a", "", {"12345", "678901"}}}, "Form fields too large"},
      {{{"a", "", {"123456789"}}, {"b", "", {"123456789"}}, {"c", "", {"123456789"}}}, "Form fields too large"},
  };
  // The cases in turn: three fields, exactly at the limit; a fourth field; one field of 5 + 6 = 11
  // bytes against 10; and three fields of 9 bytes, each within its own limit, whose sum of 27
  // passes 25 although 18 after two did not.
  for (const Case& c : cases) {
    FormUpload form = read_form(fake_body(c.parts), "archive", dir_.path(), true, limits);
    EXPECT_EQ(form.too_large, c.too_large);
    EXPECT_EQ(form.complete, c.too_large.empty());
  }
}

TEST_F(UploadTest, ARefusedFilePartIsNeitherReadNorWritten) {
  size_t asked = 0;
  // Receives the form as read so far, so it can judge the token only because that part comes
  // before the file.
  auto refuse_wrong_token = [&](const FormUpload& fields) {
    ++asked;
    return fields.field("token") != std::optional<std::string>("wrong");
  };
  std::vector<Part> parts = {{"token", "", {"wrong"}}, {"archive", "p.zip", {"PK", "data"}}, {"entry", "", {"x"}}};
  FormUpload refused =
      read_form(fake_body(parts), "archive", dir_.path(), true, ServerLimits{}, refuse_wrong_token);
  EXPECT_EQ(asked, 1u);
  EXPECT_TRUE(refused.file_refused);
  EXPECT_FALSE(refused.complete);
  EXPECT_EQ(refused.file_size, 0u);
  EXPECT_EQ(refused.field("entry"), std::nullopt);  // nothing read after the file part began
  EXPECT_TRUE(names_in(dir_.path()).empty());
  // The same parts with an accepted token show that the refusal came from the check; the file is
  // then 2 + 4 = 6 bytes.
  parts[0].pieces = {"tok"};
  FormUpload taken =
      read_form(fake_body(parts), "archive", dir_.path(), true, ServerLimits{}, refuse_wrong_token);
  EXPECT_TRUE(taken.file_received());
  EXPECT_EQ(taken.file_size, 6u);
}

}  // namespace
}  // namespace brenlo::server
