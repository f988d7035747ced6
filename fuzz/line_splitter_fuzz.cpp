// Fuzz target: output bytes split into lines, fed in pieces of the size the
// input's first byte picks, with long lines cut at the length the second
// byte picks, and each line repaired and trimmed as the runner and the
// client do.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "common/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> split(std::string_view bytes, size_t piece, size_t max_line) {
  std::vector<std::string> lines;
  brenlo::LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, max_line);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    splitter.feed(bytes.substr(at, piece));
    check(splitter.buffered() <= max_line);
  }
  splitter.finish();
  return lines;
}

void check_line(std::string_view line) {
  check(line.find_first_of("\r\n") == std::string_view::npos);
  std::string repaired = brenlo::sanitize_utf8(line);
  check(brenlo::is_valid_utf8(repaired));
  if (brenlo::is_valid_utf8(line)) check(repaired == line);
  std::string_view trimmed = brenlo::trim(repaired);
  check(trimmed.data() >= repaired.data() && trimmed.data() + trimmed.size() <= repaired.data() + repaired.size());
  check(brenlo::trim(trimmed) == trimmed);
  check(brenlo::trim_left(brenlo::trim_right(repaired)) == brenlo::trim_right(brenlo::trim_left(repaired)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 16;
  const size_t max_line = data[1] < 128 ? 1 + data[1] % 32 : brenlo::kMaxLineBytes;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> whole = split(bytes, bytes.size() + 1, max_line);
  // Where the stream is cut into reads makes no difference.
  check(split(bytes, piece, max_line) == whole);

  // No byte is lost but the line ends; a cut never splits a character.
  const bool valid = brenlo::is_valid_utf8(bytes);
  size_t content = 0;
  for (const std::string& line : whole) {
    check(line.size() <= max_line);
    if (valid && max_line >= 4) check(brenlo::is_valid_utf8(line));
    check_line(line);
    content += line.size();
  }
  size_t ends = 0;
  for (char c : bytes) ends += (c == '\r' || c == '\n');
  check(content == bytes.size() - ends);
  return 0;
}
