/*
 * Checks how manifests and member lists are read from JSON and written to it, above all which
 * texts are refused and with which error. The first tests build real structures and send them
 * through the writer. Later ones need texts a writer would not produce, so they glue them together
 * from entry() and members(). Such manifest texts go through outcome(), which folds accepted and
 * refused into one string that a table can compare. The helpers share one well-formed digest, so
 * that a case turns on the part it changes.
 */
#include "common/content_manifest.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brenlo {
namespace {

// The digest must be 64 lower-case hex digits: the tables below refuse the same length in upper
// case and a text one digit shorter.
const std::string kDigest(64, 'a');

std::string manifest_with(const std::string& name) {
  Manifest m;
  m.members.push_back(ManifestMember{name, kDigest, 3, 0x5a210000, 0644});
  return manifest_to_json(m).dump();
}

TEST(ContentManifest, NamesThatEscapeOrDifferBetweenSystemsAreRefused) {
  // The length 5 for the name with a NUL is needed: without it the string would end at the NUL and
  // become the acceptable "nul". 4097 bytes is one over the longest name taken; a later table
  // accepts 4096.
  const std::pair<std::string, bool> cases[] = {
      {"main.py", true},        {"data/a b/c.csv", true}, {"d\xc3\xa9j\xc3\xa0.txt", true},
      {"", false},              {"/etc/passwd", false},   {"../up", false},
      {"a/../../b", false},     {"a/./b", false},         {"a//b", false},
      {"dir/", false},          {"C:/x", false},          {"a\\..\\b", false},
      {"bad\xff", false},       {"line\nbreak", false},   {std::string("nul\0x", 5), false},
      {std::string(4097, 'n'), false},
  };
  for (const auto& [name, safe] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_safe_member_name(name), safe);
    if (name == "bad\xff") continue;  // JSON cannot carry it
    std::string error;
    // The parser must agree with is_safe_member_name for each name that gets here, so a change to
    // one without the other shows up.
    EXPECT_EQ(parse_manifest(manifest_with(name), 10, error).has_value(), safe);
  }
}

TEST(ContentManifest, RoundTripsAndRefusesWhatIsNoManifest) {
  Manifest m;
  m.members.push_back(ManifestMember{"a.txt", kDigest, 12, 0x5a216b3c, 0755});
  m.members.push_back(ManifestMember{"b/c.txt", std::string(64, '0'), 0, 0, 0600});
  std::string error;
  // The limit is inclusive: two members pass with a limit of 2, and the same text is refused below
  // with a limit of 1.
  std::optional<Manifest> back = parse_manifest(manifest_to_json(m).dump(), 2, error);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->members.size(), 2u);
  EXPECT_EQ(back->members[0].name, "a.txt");
  EXPECT_EQ(back->members[0].time, 0x5a216b3cu);
  EXPECT_EQ(back->members[1].mode, 0600u);

  EXPECT_FALSE(parse_manifest(manifest_to_json(m).dump(), 1, error));
  EXPECT_TRUE(manifest_too_many(error));
  const std::string bad[] = {
      "", "[]", "{}", "{\"members\": {}}", "{\"members\": [1]}",
      "{\"members\": [{\"name\": \"a\", \"sha256\": \"" + std::string(64, 'A') + "\", \"size\": 1, \"time\": 0, \"mode\": 0}]}",
      "{\"members\": [{\"name\": \"a\", \"sha256\": \"" + kDigest + "\", \"size\": -1, \"time\": 0, \"mode\": 0}]}",
      "{\"members\": [{\"name\": \"a\", \"sha256\": \"" + kDigest + "\", \"size\": 1, \"time\": 0, \"mode\": 65536}]}",
      "{\"members\": [{\"name\": \"a\", \"sha256\": \"" + kDigest + "\", \"size\": 1, \"time\": 0, \"mode\": 0},"
      " {\"name\": \"a\", \"sha256\": \"" + kDigest + "\", \"size\": 1, \"time\": 0, \"mode\": 0}]}",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_manifest(text, 10, error));
    EXPECT_FALSE(error.empty());
    // Before the loop, error still holds the "too many" text from the call above, so the first
    // pass also shows that a refusal replaces it.
    EXPECT_FALSE(manifest_too_many(error));
  }
}

}  // namespace
}  // namespace brenlo

namespace brenlo {
namespace {

// The name is pasted in raw, so a case can pass JSON escapes in it. rest replaces everything after
// the digest, which lets a case drop, repeat or mistype fields. JSON has no octal, so mode 420
// stands for 0644.
std::string entry(const std::string& name, const std::string& rest = "\"size\": 1, \"time\": 0, \"mode\": 420") {
  return "{\"name\": \"" + name + "\", \"sha256\": \"" + kDigest + "\", " + rest + "}";
}

// after lands between the closing bracket of the array and that of the object, so it has to bring
// its own leading comma.
std::string members(const std::string& entries, const std::string& after = "") {
  return "{\"members\": [" + entries + "]" + after + "}";
}

// The outcome of parse_manifest: "" when accepted, else the error.
std::string outcome(const std::string& text, size_t max_members = 10) {
  std::string error;
  return parse_manifest(text, max_members, error) ? "" : error;
}

const std::string kNotValid = "Manifest is not valid";
const std::string kUnsafe = "Unsafe member name in the manifest";
const std::string kTwice = "Member named twice in the manifest";
const std::string kTooMany = "Manifest holds too many members";

TEST(ManifestReader, RefusesNestingBeyondItsDepthAtOnce) {
  // The top object and the array below "x" count: depth 16 is taken, 17 is not.
  const size_t below = kManifestMaxDepth - 1;
  // With a depth of 16, below is 15: the object plus 15 arrays makes 16. One more bracket in the
  // next check makes 17.
  EXPECT_EQ(outcome(members(entry("a"), ", \"x\": " + std::string(below, '[') + std::string(below, ']'))), "");
  EXPECT_EQ(outcome(members(entry("a"), ", \"x\": " + std::string(below + 1, '[') + std::string(below + 1, ']'))),
            kNotValid);
  EXPECT_EQ(outcome("{\"members\": " + std::string(kManifestMaxDepth, '[')), kNotValid);
  // Nested past the bound, but cut short: still refused as not valid, not
  // as a text that merely ends early.
  EXPECT_EQ(outcome(std::string(1000000, '[')), kNotValid);
}

TEST(ManifestReader, BoundsWhatOneValueAndOneStretchWithoutValuesMayCost) {
  const size_t most = kManifestMaxValueBytes;
  // Strings, numbers and blanks are tried at their last accepted size and one byte beyond. A
  // number counts all its characters: "0." and most - 2 digits are most bytes. For the blanks, 1
  // for "}", most - 3 blanks and 2 for "]}" add up to most.
  const std::pair<std::string, std::string> cases[] = {
      {members(entry("a"), ", \"x\": \"" + std::string(most, 'v') + "\""), ""},
      {members(entry("a"), ", \"x\": \"" + std::string(most + 1, 'v') + "\""), kNotValid},
      {members(entry("a"), ", \"x\": 0." + std::string(most - 2, '7')), ""},
      {members(entry("a"), ", \"x\": 0." + std::string(most - 1, '7')), kNotValid},
      // Escapes count as written: a name of 4096 bytes written as \u escapes fits.
      {members(entry([] {
         // Six bytes of text for one byte of name: 4096 of them take 24576 bytes, so
         // kManifestMaxValueBytes cannot go below that without refusing the longest legal name in
         // this form.
         std::string name;
         for (int i = 0; i < 4096; ++i) name += "\\u0061";
         return name;
       }())),
       ""},
      // A name too long to be safe, but within the bound, is unsafe as before.
      {members(entry(std::string(5000, 'n'))), kUnsafe},
      {members(entry(std::string(most + 1, 'n'))), kNotValid},
      // Blanks and brackets hold no value, yet the parser keeps them until
      // the next one: here "}", the blanks, "]}" after the last value.
      {members(entry("a") + std::string(most - 3, ' ')), ""},
      {members(entry("a") + std::string(most - 2, ' ')), kNotValid},
      {members(std::string(most, '[')), kNotValid},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(outcome(text), expected);
  }
}

TEST(ManifestReader, TakesOnlyTheRightTypesAndTheLastOfARepeatedKey) {
  // Numbers have to be plain non-negative integers: 1.0 and -0 are refused although they equal
  // whole numbers. time ends at 4294967295, the largest unsigned 32-bit value, and mode at 4095,
  // which is 07777 in octal. An empty members array is fine, but null or a string in its place is
  // not.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"members\": [" + entry("a", "\"size\": \"1\", \"time\": 0, \"mode\": 420") + "]}", kNotValid},
      {"{\"members\": [" + entry("a", "\"size\": 1.0, \"time\": 0, \"mode\": 420") + "]}", kNotValid},
      {"{\"members\": [" + entry("a", "\"size\": -0, \"time\": 0, \"mode\": 420") + "]}", kNotValid},
      {"{\"members\": [" + entry("a", "\"size\": 1, \"time\": 4294967296, \"mode\": 420") + "]}", kNotValid},
      {"{\"members\": [" + entry("a", "\"size\": 1, \"time\": 4294967295, \"mode\": 4095") + "]}", ""},
      {"{\"members\": [" + entry("a", "\"size\": 1, \"time\": 0, \"mode\": 4096") + "]}", kNotValid},
      {"{\"members\": [" + entry("a", "\"size\": 1, \"time\": 0, \"mode\": [420]") + "]}", kNotValid},
      {"{\"members\": [" + entry("a", "\"size\": 1, \"time\": 0") + "]}", kNotValid},
      {"{\"members\": [{\"name\": 7, \"sha256\": \"" + kDigest + "\", \"size\": 1, \"time\": 0, \"mode\": 0}]}",
       kNotValid},
      {"{\"members\": [{\"name\": \"a\", \"sha256\": null, \"size\": 1, \"time\": 0, \"mode\": 0}]}", kNotValid},
      {"{\"members\": [{\"name\": \"a\", \"sha256\": \"" + kDigest.substr(1) + "\", \"size\": 1, \"time\": 0, \"mode\": 0}]}",
       kNotValid},
      {"{\"members\": null}", kNotValid},
      {"{\"members\": \"[]\"}", kNotValid},
      {"[{\"members\": []}]", kNotValid},
      {"{\"members\": []} []", kNotValid},
      {"{\"members\": []}", ""},
      // Keys it does not know are skipped, whatever they hold.
      {"{\"v\": 2, \"members\": [" + entry("a", "\"size\": 1, \"time\": 0, \"mode\": 0, \"x\": {\"name\": 1}") +
           "], \"y\": [{\"name\": \"../x\"}]}",
       ""},
      // Of a key given twice, the last counts, as when the text was read whole.
      {"{\"members\": [" + entry("a", "\"size\": -1, \"size\": 1, \"time\": 0, \"mode\": 0") + "]}", ""},
      {"{\"members\": [" + entry("a", "\"size\": 1, \"size\": -1, \"time\": 0, \"mode\": 0") + "]}", kNotValid},
      {"{\"members\": [" + entry("../a", "\"name\": \"a\", \"size\": 1, \"time\": 0, \"mode\": 0") + "]}", ""},
      {"{\"members\": 1, \"members\": [" + entry("a") + "]}", ""},
      {"{\"members\": [" + entry("/a") + ", 1], \"members\": [" + entry("a") + "]}", ""},
      {"{\"members\": [" + entry("a") + "], \"members\": {}}", kNotValid},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The repeated keys show when checks may run. In the entry that gives "../a" and then "a", the
    // first name must not fail before the second is seen. Likewise the array with "/a" and 1 is
    // replaced by a good one, so its errors have to go with it.
    EXPECT_EQ(outcome(text), expected);
  }
}

TEST(ManifestReader, ReportsTheErrorThatReadingTheWholeTextFirstWould) {
  struct Case {
    std::string text;
    size_t max_members;
    std::string error;
  };
  // The first problem met in the text is not always the one to report. With a limit of 2, "/a"
  // followed by two more entries has to give kTooMany, and a stray "x" after three entries gives
  // kNotValid instead. In the last case the second entry both lacks time and mode and repeats a
  // name; the missing fields win.
  const Case cases[] = {
      // The count comes before any entry's error.
      {members(entry("/a") + ", " + entry("b") + ", " + entry("c")), 2, kTooMany},
      {members(entry("a") + ", " + entry("a") + ", " + entry("c")), 2, kTooMany},
      // A text that is no JSON comes before both.
      {members(entry("a") + ", " + entry("b") + ", " + entry("c")) + "x", 2, kNotValid},
      {members(entry("/a")) + " ,", 2, kNotValid},
      // Entries in order: the first one's error.
      {members(entry("a") + ", " + entry("a") + ", " + entry("/b")), 3, kTwice},
      {members(entry("a") + ", " + entry("/b") + ", " + entry("a")), 3, kUnsafe},
      {members(entry("a") + ", 1, " + entry("a")), 3, kNotValid},
      {members(entry("a") + ", " + entry("a", "\"size\": 1") + ", " + entry("a")), 3, kNotValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, c.max_members), c.error);
  }
}

TEST(ManifestReader, ReadsAStreamAsItsText) {
  Manifest m;
  for (int i = 0; i < 1000; ++i) m.members.push_back(ManifestMember{"d/" + std::to_string(i), kDigest, 7, 0, 0644});
  const std::string text = manifest_to_json(m).dump();
  std::istringstream in(text);
  std::string error;
  std::optional<Manifest> back = parse_manifest(in, 1000, error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->members.size(), 1000u);
  EXPECT_EQ(back->members[999].name, "d/999");
  std::istringstream nested(std::string(100000, '['));
  EXPECT_FALSE(parse_manifest(nested, 1000, error));
  EXPECT_EQ(error, kNotValid);
}

MemberList list_of(size_t n) {
  MemberList list;
  // Entries start 100 bytes apart and take 5 each, so they cannot overlap. The quote in the name
  // has to be escaped by the writer, and crc and offset follow i so that a mixed-up entry is
  // noticed.
  for (size_t i = 0; i < n; ++i)
    list.members.push_back({ManifestMember{"f\"" + std::to_string(i), kDigest, 10, 0x5a210000, 0644}, 5,
                            static_cast<uint32_t>(i), 100 * i});
  return list;
}

TEST(MemberListReader, WritesTheTextOfTheTreeAndReadsItBack) {
  const MemberList list = list_of(50);
  const std::string text = member_list_text(list);
  // member_list_text has to match the tree's dump byte for byte, with key order, spacing and
  // escapes included.
  EXPECT_EQ(text, member_list_to_json(list).dump());
  std::string error;
  std::optional<MemberList> back = parse_member_list(text, 50, error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->members.size(), 50u);
  EXPECT_EQ(back->members[49].member.name, "f\"49");
  EXPECT_EQ(back->members[49].offset, 4900u);
  EXPECT_EQ(back->members[49].crc, 49u);
  std::istringstream in(text);
  EXPECT_TRUE(parse_member_list(in, 50, error));
  EXPECT_FALSE(parse_member_list(text, 49, error));
  EXPECT_TRUE(manifest_too_many(error));
}

TEST(MemberListReader, RefusesOverlapsAndTellsARepeatedNameFirst) {
  auto with = [](const std::string& name, const std::string& place) {
    return "{\"name\": \"" + name + "\", \"sha256\": \"" + kDigest + "\", \"size\": 1, \"time\": 0, \"mode\": 0, " +
           place + "}";
  };
  // An entry covers the bytes from offset up to offset + compressed: 0 to 4 for the first, so a
  // second at 5 only touches it and passes, while one at 4 shares a byte and is refused.
  const std::pair<std::string, std::string> cases[] = {
      {members(with("a", "\"compressed\": 5, \"crc\": 0, \"offset\": 0") + ", " +
               with("b", "\"compressed\": 5, \"crc\": 0, \"offset\": 5")),
       ""},
      {members(with("a", "\"compressed\": 5, \"crc\": 0, \"offset\": 0") + ", " +
               with("b", "\"compressed\": 5, \"crc\": 0, \"offset\": 4")),
       kNotValid},
      {members(with("a", "\"compressed\": 5, \"crc\": 0")), kNotValid},
      {members(with("a", "\"compressed\": 5, \"crc\": 4294967296, \"offset\": 0")), kNotValid},
      // A repeated name is told before the overlap of the same entry.
      {members(with("a", "\"compressed\": 5, \"crc\": 0, \"offset\": 0") + ", " +
               with("a", "\"compressed\": 5, \"crc\": 0, \"offset\": 4")),
       kTwice},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_EQ(parse_member_list(text, 10, error) ? "" : error, expected);
  }
}

}  // namespace
}  // namespace brenlo
