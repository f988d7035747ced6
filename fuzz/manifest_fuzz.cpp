// Fuzz target: a project's manifest, as the server reads it from a client,
// and a task's member list, as the runner reads it from a server. Whatever
// either accepts holds only safe, distinct names and reads back as itself;
// read from a stream it gives what its text gives; and within the reader's
// depth bound it gives exactly what reading the whole text into a tree and
// checking that gives (the reference below).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/content_manifest.h"
#include "common/sha256.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kMaxMembers = 1000;

void check_names(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    check(brenlo::is_safe_member_name(name));
    check(seen.insert(name).second);
  }
}

// The reference: the text read whole into a tree, then checked.
std::optional<uint64_t> unsigned_member(const brenlo::Json& object, std::string_view key, uint64_t max) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  const uint64_t value = it->get<uint64_t>();
  if (value > max) return std::nullopt;
  return value;
}

// The error of the reference reading ("" when it accepts), and the number
// of members it accepts.
std::string reference(std::string_view text, bool member_list, size_t& count) {
  using brenlo::Json;
  const std::string not_valid = "Manifest is not valid";
  Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto list = body.is_object() ? body.find(std::string(brenlo::kKeyMembers)) : body.end();
  if (!body.is_object() || list == body.end() || !list->is_array()) return not_valid;
  if (list->size() > kMaxMembers) return "Manifest holds too many members";
  std::unordered_set<std::string> names;
  uint64_t next_offset = 0;
  for (const Json& entry : *list) {
    if (!entry.is_object()) return not_valid;
    auto name = entry.find(std::string(brenlo::kKeyName));
    auto sha = entry.find(std::string(brenlo::kKeySha256));
    auto size = unsigned_member(entry, brenlo::kKeySize, uint64_t{1} << 62);
    auto time = unsigned_member(entry, brenlo::kKeyTime, 0xFFFFFFFF);
    auto mode = unsigned_member(entry, brenlo::kKeyMode, 07777);
    if (name == entry.end() || !name->is_string() || sha == entry.end() || !sha->is_string() || !size || !time ||
        !mode || !brenlo::is_sha256_hex(sha->get<std::string>()))
      return not_valid;
    if (!brenlo::is_safe_member_name(name->get<std::string>())) return "Unsafe member name in the manifest";
    if (!names.insert(name->get<std::string>()).second) return "Member named twice in the manifest";
    if (member_list) {
      auto compressed = unsigned_member(entry, brenlo::kKeyCompressed, uint64_t{1} << 62);
      auto crc = unsigned_member(entry, brenlo::kKeyCrc, 0xFFFFFFFF);
      auto offset = unsigned_member(entry, brenlo::kKeyOffset, uint64_t{1} << 62);
      if (!compressed || !crc || !offset || *offset < next_offset) return not_valid;
      next_offset = *offset + *compressed;
    }
  }
  count = list->size();
  return "";
}

// Whether the text nests deeper than the reader takes (brackets outside
// strings; inputs here are far shorter than its bound on one value).
bool too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > brenlo::kManifestMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <class Parsed>
void check_against_reference(std::string_view text, bool member_list, const std::optional<Parsed>& parsed,
                             const std::string& error) {
  if (too_deep(text)) {
    check(!parsed && error == "Manifest is not valid");
    return;
  }
  size_t count = 0;
  const std::string expected = reference(text, member_list, count);
  check(parsed ? expected.empty() && parsed->members.size() == count : expected == error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (std::optional<brenlo::Manifest> manifest = brenlo::parse_manifest(text, kMaxMembers, error)) {
    std::vector<std::string> names;
    for (const brenlo::ManifestMember& m : manifest->members) names.push_back(m.name);
    check_names(names);
    std::string again_error;
    std::optional<brenlo::Manifest> again =
        brenlo::parse_manifest(brenlo::manifest_to_json(*manifest).dump(), kMaxMembers, again_error);
    check(again && again->members.size() == manifest->members.size());
    check_against_reference(text, false, manifest, error);
  } else {
    check(!error.empty());
    check_against_reference(text, false, manifest, error);
  }
  {
    std::istringstream in{std::string(text)};
    std::string stream_error;
    std::optional<brenlo::Manifest> streamed = brenlo::parse_manifest(in, kMaxMembers, stream_error);
    check(streamed.has_value() == (error.empty()) && stream_error == (streamed ? "" : error));
  }
  error.clear();
  std::optional<brenlo::MemberList> list = brenlo::parse_member_list(text, kMaxMembers, error);
  if (list) {
    std::vector<std::string> names;
    uint64_t end = 0;
    for (const brenlo::ArchiveMember& m : list->members) {
      names.push_back(m.member.name);
      check(m.offset >= end);  // in order, never overlapping
      end = m.offset + m.compressed;
    }
    check_names(names);
    const std::string written = brenlo::member_list_text(*list);
    check(written == brenlo::member_list_to_json(*list).dump());
    std::string again_error;
    std::optional<brenlo::MemberList> again = brenlo::parse_member_list(written, kMaxMembers, again_error);
    check(again && again->members.size() == list->members.size());
  } else {
    check(!error.empty());
  }
  check_against_reference(text, true, list, error);
  return 0;
}
