/*
 * Feeds request heads to RequestHead byte by byte and checks the state it ends in, with the status
 * and error text of a refusal. One test runs a table of good and bad heads under small limits; the
 * other reads what a head says of its body and how a head cut off by the byte limit looks. Both go
 * through fed(), so what they inspect is the head as it stood at the byte that decided it.
 */
#include "server/http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace brenlo::server {
namespace {

struct HeadCase {
  const char* name;
  // A std::string and not a char pointer, because two cases hold a NUL byte and need an explicit
  // length to carry it.
  std::string text;
  int status;  // 0: the head is complete
  std::string error;
};

// Stops at the first byte that completes or refuses the head. A text that runs out before that
// leaves it in kReading, which the table test accepts for no case.
RequestHead fed(const ServerLimits& limits, const std::string& text) {
  RequestHead head(limits);
  for (char c : text) {
    if (head.feed(c) != RequestHead::State::kReading) break;
  }
  return head;
}

// Lacks the blank line that ends a head, so that each case can append its own header lines and
// then end it.
const std::string kLine = "POST /get_task HTTP/1.1\r\nHost: x\r\n";

TEST(RequestHead, MalformedHeadsAreRefused) {
  ServerLimits limits;
  limits.header_bytes = 4096;
  limits.header_lines = 10;
  const HeadCase cases[] = {
      {"plain", kLine + "Content-Length: 12\r\n\r\n", 0, ""},
      {"chunked", kLine + "Transfer-Encoding: Chunked\r\n\r\n", 0, ""},
      {"blanks around a value", kLine + "Content-Length:  \t12 \r\n\r\n", 0, ""},
      {"bytes above ASCII in a value", kLine + "X-Name: J\xc3\xa9r\xc3\xb4me\r\n\r\n", 0, ""},
      {"duplicate Content-Length", kLine + "Content-Length: 12\r\ncontent-length: 12\r\n\r\n", 400,
       "Conflicting Content-Length"},
      {"conflicting Content-Length", kLine + "Content-Length: 12\r\nContent-Length: 3\r\n\r\n", 400,
       "Conflicting Content-Length"},
      {"list in Content-Length", kLine + "Content-Length: 12, 12\r\n\r\n", 400, "Invalid Content-Length"},
      {"signed Content-Length", kLine + "Content-Length: +12\r\n\r\n", 400, "Invalid Content-Length"},
      {"huge Content-Length", kLine + "Content-Length: 99999999999999999999\r\n\r\n", 400, "Invalid Content-Length"},
      {"length and chunked", kLine + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Content-Length with Transfer-Encoding"},
      {"two transfer codings", kLine + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       "Conflicting Transfer-Encoding"},
      {"NUL in a value", kLine + std::string("X-A: a\0b\r\n\r\n", 11), 400, "Malformed request header"},
      {"DEL in a value", kLine + "X-A: a\x7f\r\n\r\n", 400, "Malformed request header"},
      {"CR inside a line", kLine + "X-A: a\rb\r\n\r\n", 400, "Malformed request header"},
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400, "Malformed request header"},
      {"no colon", kLine + "Garbage\r\n\r\n", 400, "Malformed request header"},
      {"empty name", kLine + ": v\r\n\r\n", 400, "Malformed request header"},
      {"blank in a name", kLine + "Content Length: 3\r\n\r\n", 400, "Malformed request header"},
      {"blank before the colon", kLine + "Content-Length : 3\r\n\r\n", 400, "Malformed request header"},
      {"folded line", kLine + "X-A: a\r\n b\r\n\r\n", 400, "Malformed request header"},
      {"bare LF", kLine + "X-A: a\n\r\n", 400, "Malformed request header"},
      {"too many header lines", "GET / HTTP/1.1\r\n" + [] {
         std::string lines;
         // Eleven lines, X-0 to X-10, against a limit of 10. The whole head is 16 + 89 + 2 = 107
         // bytes, far below 4096, so only the line count can refuse it.
         for (int i = 0; i < 11; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
         return lines;
       }() + "\r\n",
       431, "Request header too large"},
      {"too many bytes", kLine + "X-A: " + std::string(5000, 'a') + "\r\n\r\n", 431, "Request header too large"},
  };
  for (const HeadCase& c : cases) {
    RequestHead head = fed(limits, c.text);
    if (c.status == 0) {
      EXPECT_EQ(head.state(), RequestHead::State::kComplete) << c.name << ": " << head.error();
    } else {
      EXPECT_EQ(head.state(), RequestHead::State::kRefused) << c.name;
      EXPECT_EQ(head.status(), c.status) << c.name;
      EXPECT_EQ(head.error(), c.error) << c.name;
    }
  }
}

TEST(RequestHead, TellsWhatTheBodyIs) {
  ServerLimits limits;
  // The blank line completes the head, so fed() never hands over the bytes of "body".
  RequestHead sized = fed(limits, kLine + "Content-Length:  12\r\n\r\nbody");
  EXPECT_EQ(sized.content_length(), 12u);
  EXPECT_FALSE(sized.chunked());
  RequestHead chunked = fed(limits, kLine + "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(chunked.content_length(), std::nullopt);
  EXPECT_TRUE(chunked.chunked());
  // With "GET /" in front this is 5 bytes over the limit and holds no line end, so the refusal
  // falls inside the request line.
  RequestHead cut = fed(limits, "GET /" + std::string(limits.header_bytes, 'a'));
  EXPECT_EQ(cut.status(), 431);
  EXPECT_TRUE(cut.mid_line());
}

}  // namespace
}  // namespace brenlo::server
