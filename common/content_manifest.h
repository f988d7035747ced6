// The manifest of a project submitted by content: one entry per member of
// the project archive (its name, the SHA-256 of its contents, its size, its
// DOS time and its mode), as the client sends it to /submit_manifest and the
// server reads it back, and the name rule both sides apply. Plain data and
// pure functions: any thread may call them.
//
// {"members": [{"name": "data/a.csv", "sha256": "<64 hex digits>",
//               "size": 1234, "time": <DOS date << 16 | DOS time>,
//               "mode": 420}, ...]}
//
// Manifests and member lists are read as a stream of JSON events straight
// into the plain structs, never as a tree: whatever its shape, a text costs
// the reader a few hundred bytes per member it keeps (at most about 4 KiB,
// a member's name being at most 4096 bytes) and a few KiB besides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_file.h"

namespace brenlo {

// The endpoints of a submission by content. A server of the original
// protocol answers 404 to them.
inline constexpr std::string_view kSubmitManifestPath = "/submit_manifest";
inline constexpr std::string_view kSubmitContentPath = "/submit_content";

// Form fields and JSON keys of a submission by content.
inline constexpr std::string_view kKeyManifest = "manifest";   // the manifest's file part
inline constexpr std::string_view kKeyComplete = "complete";   // "true": every missing member was sent
inline constexpr std::string_view kKeyMissing = "missing";     // the digests the server lacks
inline constexpr std::string_view kKeyStored = "stored";       // members of a content upload kept
inline constexpr std::string_view kKeyMembers = "members";
// In a task handed out by content (or sent whole with "keep_work_dir"):
// its submitter's work group (server/endpoints/content_endpoints.h).
inline constexpr std::string_view kKeyWorkGroup = "work_group";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeySha256 = "sha256";
inline constexpr std::string_view kKeySize = "size";
inline constexpr std::string_view kKeyTime = "time";
inline constexpr std::string_view kKeyMode = "mode";
// A field of /submit: "true" asks the server to keep the archive's content
// in the token's space, as if it had come by /submit_content, so that the
// next run is sent by content. A server of the original protocol ignores it.
inline constexpr std::string_view kKeyFillContent = "fill_content";
// A field of /submit: "true" says the project will be run again, so that
// the task names its submitter's work group ("work_group") as a task by
// content does, and a runner keeps its work directory for the next run.
// A server of the original protocol ignores it.
inline constexpr std::string_view kKeyKeepWorkDir = "keep_work_dir";

// Fetching a project by content. A task assembled from stored content names,
// in its `task` object, under "members", the relative URL
// "/download_members/<task_id>", which lists the members of its project
// archive (a member list: the manifest's entries with their place in the
// archive); POST "/download_content/<task_id>" with {"members": [indexes
// into that list, increasing]} answers the Deflate data of those members,
// back to back, in that order. Neither asks for a token: like
// "/download/<task_id>", the task id is the key.
inline constexpr std::string_view kDownloadMembersPath = "/download_members/";
inline constexpr std::string_view kDownloadContentPath = "/download_content/";
inline constexpr std::string_view kKeyCompressed = "compressed";  // bytes of Deflate data
inline constexpr std::string_view kKeyCrc = "crc";                // CRC-32 of the contents
inline constexpr std::string_view kKeyOffset = "offset";          // of the Deflate data in the archive

struct ManifestMember {
  std::string name;
  std::string sha256;
  uint64_t size = 0;
  uint32_t time = 0;  // DOS date in the high half, DOS time in the low half
  uint32_t mode = 0;  // permission bits (07777)
};

struct Manifest {
  std::vector<ManifestMember> members;
};

// A member of an assembled project archive.
struct ArchiveMember {
  ManifestMember member;
  uint64_t compressed = 0;
  uint32_t crc = 0;
  uint64_t offset = 0;
};

struct MemberList {
  std::vector<ArchiveMember> members;
};

// A member name that both the server may store and every runner unpacks to
// the same place: "/"-separated, valid UTF-8 without control characters or
// "\", no leading "/", no drive letter, no empty, "." or ".." component,
// at most 4096 bytes.
bool is_safe_member_name(std::string_view name);

// What a reader of manifests and member lists takes: containers nested at
// most this deep (a manifest itself needs 3), and no string or number of
// more than this many bytes of text (a member's name needs at most 24 KiB,
// 4096 bytes each written as \u escapes), nor as many bytes of blanks and
// punctuation without a value. Beyond either, the text is not valid, and
// reading it stops there.
inline constexpr size_t kManifestMaxDepth = 16;
inline constexpr size_t kManifestMaxValueBytes = 64 * 1024;

Json manifest_to_json(const Manifest& manifest);

// The manifest in `text`; std::nullopt with `error` set to a message for
// the sender when it is not a manifest, holds more than `max_members`
// members, an unsafe or repeated name, or a value out of range. Keys it
// does not know are skipped, with whatever they hold (within the bounds
// above); of a key given twice in one object, the last counts.
std::optional<Manifest> parse_manifest(std::string_view text, size_t max_members, std::string& error);
// The same, read from `in` as it goes.
std::optional<Manifest> parse_manifest(std::istream& in, size_t max_members, std::string& error);

Json member_list_to_json(const MemberList& list);
// member_list_to_json(list).dump(), made without the tree.
std::string member_list_text(const MemberList& list);
// The member list in `text`, with the checks of parse_manifest; std::nullopt
// with `error` set when it is not one.
std::optional<MemberList> parse_member_list(std::string_view text, size_t max_members, std::string& error);
// The same, read from `in` as it goes.
std::optional<MemberList> parse_member_list(std::istream& in, size_t max_members, std::string& error);

// Whether parse_manifest's `error` says the manifest went beyond `max_members`.
bool manifest_too_many(std::string_view error);

}  // namespace brenlo
