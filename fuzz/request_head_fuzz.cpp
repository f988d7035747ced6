// Fuzz target: the head of an HTTP request, fed byte by byte to the
// server's own RequestHead as a connection feeds it. The verdict is checked
// against a plain reading of the same bytes: a head taken whole ends with
// an empty line, every line of it ends in CR LF without control bytes, its
// header lines are "name: value" within the limits, at most one
// Content-Length (digits only) and one Transfer-Encoding, never both; a
// refusal carries 400 or 431 and a message; nothing is read past the
// verdict.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "server/http/request_head.h"

namespace {

using brenlo::server::RequestHead;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// What an accepted head must look like.
void check_complete(std::string_view head, const RequestHead& parsed, const brenlo::server::ServerLimits& limits) {
  if (head.size() > limits.header_bytes) fail("a head beyond header_bytes was taken");
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") fail("a head was taken before its empty line");
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < head.size();) {
    const size_t end = head.find('\n', at);
    if (end == std::string_view::npos || end == at || head[end - 1] != '\r') fail("a line without CR LF was taken");
    lines.push_back(head.substr(at, end - 1 - at));
    at = end + 1;
  }
  if (lines.size() < 2 || !lines.back().empty()) fail("the head does not end with one empty line");
  if (lines.size() - 2 > limits.header_lines) fail("more header lines than header_lines were taken");
  int lengths = 0;
  int encodings = 0;
  std::optional<uint64_t> length;
  std::string encoding;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    for (unsigned char c : lines[i])
      if (is_control(c)) fail("a control byte was taken");
    if (i == 0) continue;
    if (lines[i].empty()) fail("an empty line inside the head");
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) fail("a header line without a name was taken");
    if (lines[i][0] == ' ' || lines[i][0] == '\t') fail("a continued header line was taken");
    const std::string name = brenlo::ascii_lower(std::string(lines[i].substr(0, colon)));
    std::string_view value = lines[i].substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-length") {
      ++lengths;
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
        fail("an invalid Content-Length was taken");
      length = std::stoull(std::string(value));
    } else if (name == "transfer-encoding") {
      ++encodings;
      encoding = brenlo::ascii_lower(std::string(value));
    }
  }
  if (lengths > 1 || encodings > 1) fail("a repeated Content-Length or Transfer-Encoding was taken");
  if (lengths > 0 && encodings > 0) fail("Content-Length with Transfer-Encoding was taken");
  if (parsed.content_length() != length) fail("the Content-Length read differs from the head's");
  if (parsed.chunked() != (encodings > 0 && encoding == "chunked")) fail("chunked() differs from the head");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits, so that inputs reach them.
  static const brenlo::server::ServerLimits limits = [] {
    brenlo::server::ServerLimits l;
    l.header_bytes = 2048;
    l.header_lines = 8;
    return l;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RequestHead head(limits);
  size_t used = 0;
  RequestHead::State state = RequestHead::State::kReading;
  while (used < input.size() && state == RequestHead::State::kReading) state = head.feed(input[used++]);
  if (state != head.state()) fail("feed() and state() disagree");
  // The verdict stays, whatever comes after it.
  if (used < input.size() && head.feed(input[used]) != state) fail("a byte after the verdict changed it");
  switch (state) {
    case RequestHead::State::kReading:
      if (used > limits.header_bytes) fail("more than header_bytes read without a verdict");
      break;
    case RequestHead::State::kComplete:
      check_complete(input.substr(0, used), head, limits);
      break;
    case RequestHead::State::kRefused:
      if (head.status() != 400 && head.status() != 431) fail("a refusal with a status other than 400 or 431");
      if (head.error().empty()) fail("a refusal without a message");
      break;
  }
  return 0;
}
