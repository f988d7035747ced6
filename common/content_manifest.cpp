#include "common/content_manifest.h"

#include <functional>
#include <unordered_set>

#include "common/sha256.h"
#include "common/text.h"

namespace brenlo {

namespace {

constexpr size_t kMaxNameBytes = 4096;

std::optional<uint64_t> unsigned_member(const Json& object, std::string_view key, uint64_t max) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  uint64_t value = it->get<uint64_t>();
  if (value > max) return std::nullopt;
  return value;
}

constexpr std::string_view kTooMany = "Manifest holds too many members";

}  // namespace

bool manifest_too_many(std::string_view error) { return error == kTooMany; }

bool is_safe_member_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !is_valid_utf8(name)) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

Json member_to_json(const ManifestMember& m) {
  Json entry = Json::object();
  entry[std::string(kKeyName)] = m.name;
  entry[std::string(kKeySha256)] = m.sha256;
  entry[std::string(kKeySize)] = m.size;
  entry[std::string(kKeyTime)] = m.time;
  entry[std::string(kKeyMode)] = m.mode;
  return entry;
}

// The entries of the "members" array in `text`, each passed to `take`
// after the checks that every entry gets; false with `error` set when the
// text or an entry fails them or `take` refuses an entry.
bool parse_members(std::string_view text, size_t max_members, std::string& error,
                   const std::function<bool(const Json& entry, ManifestMember&& member)>& take) {
  Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto list = body.is_object() ? body.find(std::string(kKeyMembers)) : body.end();
  if (!body.is_object() || list == body.end() || !list->is_array()) {
    error = "Manifest is not valid";
    return false;
  }
  if (list->size() > max_members) {
    error = std::string(kTooMany);
    return false;
  }
  std::unordered_set<std::string> names;
  names.reserve(list->size());
  for (const Json& entry : *list) {
    if (!entry.is_object()) {
      error = "Manifest is not valid";
      return false;
    }
    ManifestMember m;
    auto name = entry.find(std::string(kKeyName));
    auto sha = entry.find(std::string(kKeySha256));
    auto size = unsigned_member(entry, kKeySize, uint64_t{1} << 62);
    auto time = unsigned_member(entry, kKeyTime, 0xFFFFFFFF);
    auto mode = unsigned_member(entry, kKeyMode, 07777);
    if (name == entry.end() || !name->is_string() || sha == entry.end() || !sha->is_string() || !size || !time ||
        !mode || !is_sha256_hex(sha->get<std::string>())) {
      error = "Manifest is not valid";
      return false;
    }
    m.name = name->get<std::string>();
    if (!is_safe_member_name(m.name)) {
      error = "Unsafe member name in the manifest";
      return false;
    }
    if (!names.insert(m.name).second) {
      error = "Member named twice in the manifest";
      return false;
    }
    m.sha256 = sha->get<std::string>();
    m.size = *size;
    m.time = static_cast<uint32_t>(*time);
    m.mode = static_cast<uint32_t>(*mode);
    if (!take(entry, std::move(m))) {
      error = "Manifest is not valid";
      return false;
    }
  }
  return true;
}

}  // namespace

Json manifest_to_json(const Manifest& manifest) {
  Json members = Json::array();
  for (const ManifestMember& m : manifest.members) members.push_back(member_to_json(m));
  Json body = Json::object();
  body[std::string(kKeyMembers)] = std::move(members);
  return body;
}

std::optional<Manifest> parse_manifest(std::string_view text, size_t max_members, std::string& error) {
  Manifest manifest;
  bool ok = parse_members(text, max_members, error, [&](const Json&, ManifestMember&& m) {
    manifest.members.push_back(std::move(m));
    return true;
  });
  if (!ok) return std::nullopt;
  return manifest;
}

Json member_list_to_json(const MemberList& list) {
  Json members = Json::array();
  for (const ArchiveMember& m : list.members) {
    Json entry = member_to_json(m.member);
    entry[std::string(kKeyCompressed)] = m.compressed;
    entry[std::string(kKeyCrc)] = m.crc;
    entry[std::string(kKeyOffset)] = m.offset;
    members.push_back(std::move(entry));
  }
  Json body = Json::object();
  body[std::string(kKeyMembers)] = std::move(members);
  return body;
}

std::optional<MemberList> parse_member_list(std::string_view text, size_t max_members, std::string& error) {
  MemberList list;
  uint64_t next_offset = 0;  // members lie in order, one after another
  bool ok = parse_members(text, max_members, error, [&](const Json& entry, ManifestMember&& m) {
    auto compressed = unsigned_member(entry, kKeyCompressed, uint64_t{1} << 62);
    auto crc = unsigned_member(entry, kKeyCrc, 0xFFFFFFFF);
    auto offset = unsigned_member(entry, kKeyOffset, uint64_t{1} << 62);
    if (!compressed || !crc || !offset || *offset < next_offset) return false;
    next_offset = *offset + *compressed;
    list.members.push_back({std::move(m), *compressed, static_cast<uint32_t>(*crc), *offset});
    return true;
  });
  if (!ok) return std::nullopt;
  return list;
}

}  // namespace brenlo
