#include "common/content_manifest.h"

#include <gtest/gtest.h>

namespace brenlo {
namespace {

const std::string kDigest(64, 'a');

std::string manifest_with(const std::string& name) {
  Manifest m;
  m.members.push_back(ManifestMember{name, kDigest, 3, 0x5a210000, 0644});
  return manifest_to_json(m).dump();
}

TEST(ContentManifest, NamesThatEscapeOrDifferBetweenSystemsAreRefused) {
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
    EXPECT_EQ(parse_manifest(manifest_with(name), 10, error).has_value(), safe);
  }
}

TEST(ContentManifest, RoundTripsAndRefusesWhatIsNoManifest) {
  Manifest m;
  m.members.push_back(ManifestMember{"a.txt", kDigest, 12, 0x5a216b3c, 0755});
  m.members.push_back(ManifestMember{"b/c.txt", std::string(64, '0'), 0, 0, 0600});
  std::string error;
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
    EXPECT_FALSE(manifest_too_many(error));
  }
}

}  // namespace
}  // namespace brenlo
