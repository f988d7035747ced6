/*
 * Checks how waiting output lines are joined into posts. Lines go in through add(), and
 * next_post() hands out the next post until nothing is left; markers such as [TASK_DONE] get a
 * post of their own, with the order of lines kept. One set of limits bounds a single post, another
 * tells through full() when enough lines are held. The escaped size counts too, so
 * json_string_size is compared with the JSON library's own output.
 */
#include "runner/output/line_batcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_file.h"

namespace brenlo::runner {
namespace {

// Adds all the lines before taking the first post, so the result shows the batching of a full
// queue, without any influence of timing. The batcher must be empty once next_post() has nothing
// more to give.
std::vector<std::string> posts_of(const std::vector<std::string>& lines, BatchLimits limits = {}) {
  LineBatcher batcher(limits);
  for (const std::string& line : lines) batcher.add(line);
  std::vector<std::string> posts;
  while (auto post = batcher.next_post()) posts.push_back(*post);
  EXPECT_TRUE(batcher.empty());
  return posts;
}

using Lines = std::vector<std::string>;

TEST(LineBatcher, JoinsWaitingLinesAndPostsMarkersAlone) {
  BatchLimits three_lines;
  three_lines.post_lines = 3;
  BatchLimits ten_bytes;
  // The joining newline counts: "aaaa\nbbbbb" is 4 + 1 + 5 = 10 bytes and just fits, so "cc"
  // starts a new post.
  ten_bytes.post_text_bytes = 10;
  BatchLimits small_json;
  // \x01 is written as six bytes and a newline as two. Two such characters would need 6 + 2 + 6 =
  // 14 bytes and are split; "\x01\nb" needs 6 + 2 + 1 = 9 and stays together.
  small_json.post_json_bytes = 32 + 12;  // the frame, and 12 bytes of escaped text
  struct Case {
    const char* what;
    Lines lines;
    BatchLimits limits;
    Lines posts;
  };
  const Case cases[] = {
      {"short lines travel together", {"a", "b", "c"}, {}, {"a\nb\nc"}},
      {"trailing white space goes, leading stays", {"  x \t\u3000", "y  "}, {}, {"  x\ny"}},
      {"empty and white-space lines are dropped", {"", "a", " \t", "", "b", "\u2003"}, {}, {"a\nb"}},
      {"only empty lines post nothing", {"", "   "}, {}, {}},
      {"a marker in a burst is a post of its own",
       {"a", "b", "[TASK_DONE]", "c", "[OUTPUT_DONE]", "[TASK_FAILED]", "d"},
       {},
       {"a\nb", "[TASK_DONE]", "c", "[OUTPUT_DONE]", "[TASK_FAILED]", "d"}},
      {"a marker with trailing white space is still a marker", {"a", "[TASK_DONE]  ", "b"}, {}, {"a", "[TASK_DONE]", "b"}},
      {"a marker after leading white space is an ordinary line", {"a", " [TASK_DONE]", "b"}, {}, {"a\n [TASK_DONE]\nb"}},
      {"at most post_lines lines a post", {"1", "2", "3", "4", "5", "6", "7"}, three_lines, {"1\n2\n3", "4\n5\n6", "7"}},
      {"at most post_text_bytes a post", {"aaaa", "bbbbb", "cc"}, ten_bytes, {"aaaa\nbbbbb", "cc"}},
      {"a line beyond post_text_bytes travels alone", {"a", "0123456789x", "b"}, ten_bytes, {"a", "0123456789x", "b"}},
      {"sized by the escaped text", {"\x01", "\x01", "b"}, small_json, {"\x01", "\x01\nb"}},
      {"bytes that are not UTF-8 become U+FFFD", {"bad \xff", "\xc3"}, {}, {"bad \xEF\xBF\xBD\n\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) EXPECT_EQ(posts_of(c.lines, c.limits), c.posts) << c.what;
}

TEST(LineBatcher, TakesOnlyWhatIsWaiting) {
  LineBatcher batcher;
  EXPECT_FALSE(batcher.next_post());
  batcher.add("first");
  // A single line is handed out at once; the batcher does not hold it back for company.
  EXPECT_EQ(batcher.next_post(), "first");
  batcher.add("second");
  batcher.add("third");
  EXPECT_EQ(batcher.next_post(), "second\nthird");
  EXPECT_FALSE(batcher.next_post());
}

TEST(LineBatcher, IsFullAtEitherHoldingLimitAndEmptiesAgain) {
  BatchLimits limits;
  // Full means that a limit is reached, not passed: the third line or the tenth byte is enough.
  limits.held_lines = 3;
  limits.held_bytes = 10;
  LineBatcher by_lines(limits);
  for (const char* line : {"a", "b", "c"}) {
    EXPECT_FALSE(by_lines.full());
    by_lines.add(line);
  }
  EXPECT_TRUE(by_lines.full());
  by_lines.next_post();
  EXPECT_FALSE(by_lines.full());

  LineBatcher by_bytes(limits);
  by_bytes.add("0123456789");
  EXPECT_TRUE(by_bytes.full());
  by_bytes.next_post();
  EXPECT_FALSE(by_bytes.full());
}

TEST(LineBatcher, EveryPostFitsTheServersLimitAsTheSenderWritesIt) {
  // Lines near the line cap, of characters that JSON writes longer.
  const size_t mib = kMaxLineBytes;
  // \x01 and \x0b grow sixfold in JSON, quotes and tabs twofold, so a line of 0.4 of the cap takes
  // 2.4 times the cap when written.
  const Lines lines = {std::string(mib * 4 / 10, '\x01'), std::string(mib * 4 / 10, '\x01'),
                       std::string(mib * 3 / 10, '\x0b'), std::string(mib * 3 / 10, '"'),
                       "short",                            std::string(mib, 'x'),
                       std::string(mib / 4, '\t'),         std::string(mib / 4, 'y')};
  const std::vector<std::string> posts = posts_of(lines);
  // Shows that some lines were joined; with one line a post, the size check below would say little
  // about batching.
  EXPECT_GT(lines.size(), posts.size());
  for (const std::string& post : posts) {
    Json body = Json::object();
    body["line"] = post;
    EXPECT_LE(body.dump(-1, ' ', false, Json::error_handler_t::replace).size(), kMaxLinePostBytes);
  }
}

TEST(JsonStringSize, MatchesTheSerialiser) {
  for (std::string text : {std::string("plain"), std::string("q\"b\\s/"), std::string("\b\f\n\r\t"),
                           std::string("\x01\x1f\x7f"), std::string("\u00e9\u3000\xEF\xBF\xBD"), std::string()}) {
    // json_string_size leaves out the two quotes around the text, hence the + 2.
    EXPECT_EQ(json_string_size(text) + 2, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace).size())
        << text;
  }
}

}  // namespace
}  // namespace brenlo::runner
