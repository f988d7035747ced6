/*
 * Pins down the text helpers: which characters count as white space and get trimmed, how broken
 * UTF-8 is replaced, what a task id looks like and where LineSplitter ends a line. The table tests
 * of the splitter go through split, which feeds the chunks in order and then calls finish to get
 * the last line out. The final test drives a splitter directly, so that it can watch how much is
 * buffered between chunks.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/protocol.h"

namespace brenlo {
namespace {

TEST(Text, AllTwentyNineSpacesAreTrimmed) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
                             0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                             0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                             0x205F, 0x3000};
  EXPECT_EQ(std::size(spaces), 29u);
  int count = 0;
  // Going through all code points up to 0x10FFFF shows that there is no thirtieth space; the loop
  // after it shows that the 29 found are the listed ones.
  for (char32_t c = 0; c < 0x110000; ++c) count += is_unicode_space(c);
  EXPECT_EQ(count, 29);
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_space(c)) << static_cast<uint32_t>(c);
  // Zero-width space and BOM are not white space.
  EXPECT_FALSE(is_unicode_space(0x200B));
  EXPECT_FALSE(is_unicode_space(0xFEFF));
}

TEST(Text, TrimCases) {
  struct Case {
    std::string in, left, right, both;
  } cases[] = {
      {"  a b \t", "a b \t", "  a b", "a b"},
      {"", "", "", ""},
      {" \r\n", "", "", ""},
      {"\xC2\xA0x\xE3\x80\x80", "x\xE3\x80\x80", "\xC2\xA0x", "x"},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B", "x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B stays
      {"\xFF ", "\xFF ", "\xFF", "\xFF"},  // invalid byte is not space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_left(c.in), c.left) << c.in;
    EXPECT_EQ(trim_right(c.in), c.right) << c.in;
    EXPECT_EQ(trim(c.in), c.both) << c.in;
  }
}

TEST(Text, SanitizeReplacesInvalidBytes) {
  EXPECT_EQ(sanitize_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitize_utf8("\xC3"), "\xEF\xBF\xBD");                  // cut short
  // Each byte of the surrogate gets its own replacement character, so three bytes become three.
  EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x9A\x80"));
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x9A"));
}

TEST(Text, TaskIdForm) {
  EXPECT_TRUE(is_task_id("0f8e2c1a-1b2c-4d3e-8f90-a1b2c3d4e5f6"));
  EXPECT_FALSE(is_task_id("0F8E2C1A-1B2C-4D3E-8F90-A1B2C3D4E5F6"));
  EXPECT_FALSE(is_task_id(".."));
  EXPECT_FALSE(is_task_id("0f8e2c1a-1b2c-4d3e-8f90-a1b2c3d4e5f"));
  // The length is right, but a digit stands where the first hyphen belongs.
  EXPECT_FALSE(is_task_id("0f8e2c1a11b2c-4d3e-8f90-a1b2c3d4e5f6"));
  EXPECT_FALSE(is_task_id("../../../../etc/passwd-aaaaaaaaaaaaaa"));
}

std::vector<std::string> split(const std::vector<std::string>& chunks, size_t max_line = kMaxLineBytes) {
  std::vector<std::string> lines;
  // The pieces are copied into strings, so the result does not depend on the splitter's buffer.
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, max_line);
  for (const auto& c : chunks) splitter.feed(c);
  splitter.finish();
  return lines;
}

TEST(Text, LineSplitterHandlesThreeLineEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"a\nb\r\nc\rd"}), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split({"a\r", "\nb\n"}), (V{"a", "b"}));  // "\r\n" split across chunks
  EXPECT_EQ(split({"10%\r20%\r30%\n"}), (V{"10%", "20%", "30%"}));
  EXPECT_EQ(split({"\n\n"}), (V{"", ""}));
  // A lone "\r" ends the first line and "\r\n" the second, so there are two empty lines and not
  // three.
  EXPECT_EQ(split({"\r\r\n"}), (V{"", ""}));
  EXPECT_EQ(split({"x"}), (V{"x"}));
  EXPECT_EQ(split({""}), (V{}));
}

TEST(Text, LongLinesAreCutIntoPiecesAtCharacterBoundaries) {
  using V = std::vector<std::string>;
  // These take 2, 3 and 4 bytes; the caps below count bytes, not characters.
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";
  struct Case {
    std::vector<std::string> chunks;
    size_t cap;
    V expected;
  };
  // With a cap of 4, "abc" and the two bytes of e_acute make 5, and a cut after 4 would split the
  // character, so the piece ends after 3. A line end that follows exactly 4 bytes adds no empty
  // piece.
  const Case cases[] = {
      {{"abcd\n"}, 4, {"abcd"}},                        // exactly the cap: one line
      {{"abcde\n"}, 4, {"abcd", "e"}},
      {{"abcdefgh"}, 4, {"abcd", "efgh"}},                // no line end at all
      {{"ab", "cd", "ef", "\r\nx"}, 4, {"abcd", "ef", "x"}},
      {{"abcd\r", "\nef"}, 4, {"abcd", "ef"}},
      {{"abc" + e_acute + "\n"}, 4, {"abc", e_acute}},   // never inside a sequence
      {{"a" + euro + euro + "\n"}, 4, {"a" + euro, euro}},
      {{clef + clef}, 5, {clef, clef}},
      {{"ab" + euro}, 3, {"ab", euro}},
      {{"\x80\x80\x80\x80\x80\x80"}, 4, {"\x80\x80\x80\x80", "\x80\x80"}},  // no boundary: cut at the cap
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.chunks, c.cap), c.expected) << c.chunks.front();
}

TEST(Text, TenMegabyteLineWithoutLineEndStaysBounded) {
  // 10 MB of text with multi-byte characters, fed in odd-sized chunks.
  std::string text;
  for (size_t i = 0; text.size() < 10'000'000; ++i) text += (i % 7 == 0) ? "\xE2\x82\xAC" : std::string(1, 'a' + i % 26);
  std::string joined;
  size_t pieces = 0, most_buffered = 0;
  LineSplitter splitter([&](std::string_view piece) {
    EXPECT_LE(piece.size(), kMaxLineBytes);
    EXPECT_TRUE(is_valid_utf8(piece));
    joined.append(piece);
    ++pieces;
  });
  // The text repeats every 9 bytes and 65'521 leaves a remainder of 1, so the chunk edges shift by
  // one byte each time and regularly fall inside a three-byte character.
  for (size_t pos = 0; pos < text.size(); pos += 65'521) {
    splitter.feed(std::string_view(text).substr(pos, 65'521));
    most_buffered = std::max(most_buffered, splitter.buffered());
  }
  splitter.finish();
  EXPECT_LE(most_buffered, kMaxLineBytes + 1);
  EXPECT_EQ(splitter.buffered(), 0u);
  // No piece is longer than the cap, so there must be at least this many.
  EXPECT_GE(pieces, text.size() / kMaxLineBytes);
  // A plain comparison keeps a failure from printing both 10 MB strings.
  EXPECT_TRUE(joined == text);
}

}  // namespace
}  // namespace brenlo
