// Fuzz target: a project's manifest, as the server reads it from a client,
// and a task's member list, as the runner reads it from a server. Whatever
// either accepts holds only safe, distinct names and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/content_manifest.h"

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
  } else {
    check(!error.empty());
  }
  error.clear();
  if (std::optional<brenlo::MemberList> list = brenlo::parse_member_list(text, kMaxMembers, error)) {
    std::vector<std::string> names;
    uint64_t end = 0;
    for (const brenlo::ArchiveMember& m : list->members) {
      names.push_back(m.member.name);
      check(m.offset >= end);  // in order, never overlapping
      end = m.offset + m.compressed;
    }
    check_names(names);
    std::string again_error;
    std::optional<brenlo::MemberList> again =
        brenlo::parse_member_list(brenlo::member_list_to_json(*list).dump(), kMaxMembers, again_error);
    check(again && again->members.size() == list->members.size());
  } else {
    check(!error.empty());
  }
  return 0;
}
