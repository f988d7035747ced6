/*
 * Runs upload_output on a work directory with one file from before the inventory and one from
 * after it. Only the newer file may be sent, followed by the marker line, and the temporary
 * archive must be gone at the end.
 */
#include <gtest/gtest.h>

#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "runner/output/output_archive.h"
#include "runner/tests/fakes.h"
#include "runner/workspace/work_dir.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

struct UploadCase {
  const char* what;
  std::vector<CannedReply> replies{};
  std::vector<std::string> sent{};
};

// A refusal such as 413 is still an answer, so the marker follows it; an upload that fails on the
// connection gets no marker. A marker that fails twice is sent again until it arrives, and is
// recorded once.
const UploadCase kUploadCases[] = {
    {"an upload the server takes", {}, {"<zip new.txt>", "[OUTPUT_DONE]"}},
    {"an upload the server refuses", {{.url_part = "/submit_output_zip/", .status = 413}},
     {"<zip new.txt>", "[OUTPUT_DONE]"}},
    {"an upload that fails", {{.url_part = "/submit_output_zip/", .fails = true}}, {"<zip new.txt>"}},
    {"an upload whose marker fails for a while", {{.url_part = "/submit_output/", .fails = true, .times = 2}},
     {"<zip new.txt>", "[OUTPUT_DONE]"}},
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.what; }

class UploadOutput : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadOutput, SendsTheNewFilesThenTheMarkerAndDeletesTheArchive) {
  const UploadCase& c = GetParam();
  TempPath work(make_temp_dir());
  write_file(work.path() / "main.py", "print(1)");
  // Must be taken between the two writes: main.py is then known and left out, and new.txt counts
  // as output.
  std::set<std::string> inventory = take_inventory(work.path());
  write_file(work.path() / "new.txt", "new");
  FakeTransport http;
  http.replies = c.replies;

  OutputSender output(http, "http://s", "t1", {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  upload_output(http, "http://s", "t1", output, work.path(), inventory);

  EXPECT_EQ(http.sent(), c.sent);
  ASSERT_FALSE(http.requests.empty());
  EXPECT_EQ(http.requests[0].url, "http://s/submit_output_zip/t1");
  EXPECT_EQ(http.requests[0].file.extension(), ".zip");
  // The request keeps only the path of the archive, so its deletion can be checked after the call.
  EXPECT_FALSE(fs::exists(http.requests[0].file));
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadOutput, ::testing::ValuesIn(kUploadCases));

}  // namespace
}  // namespace brenlo::runner
