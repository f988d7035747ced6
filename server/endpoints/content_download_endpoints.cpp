#include "server/endpoints/content_download_endpoints.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "common/content_blob.h"
#include "common/content_manifest.h"
#include "common/protocol.h"
#include "server/content/content_tasks.h"
#include "common/text.h"

namespace brenlo::server {

namespace {

// Up to this many bytes of Deflate data per chunk of a content download.
constexpr size_t kContentChunk = size_t{1} << 20;

// A piece of a content download: `length` bytes at `offset` of the body
// that `source` names.
struct Piece {
  std::string source;
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Opens the body that a piece names; nullptr when it is gone.
using PieceOpener = std::function<std::shared_ptr<FileBody>(const std::string& source)>;

// The `pieces`, one after another, as a chunked reply.
EndpointReply chunked_pieces(std::vector<Piece> pieces, PieceOpener open) {
  EndpointReply reply;
  reply.content_type = "application/octet-stream";
  // One body open at a time, opened when its first piece comes.
  reply.chunks = [pieces = std::move(pieces), open = std::move(open), file = std::shared_ptr<FileBody>(),
                  open_source = std::string(), opened = false, index = size_t{0}, done = uint64_t{0}]() mutable {
    Chunk chunk;
    while (index < pieces.size() && chunk.text.size() < kContentChunk) {
      const Piece& piece = pieces[index];
      if (done == piece.length) {
        ++index;
        done = 0;
        continue;
      }
      if (!opened || open_source != piece.source) {
        file = open(piece.source);
        open_source = piece.source;
        opened = true;
        if (!file || piece.offset > file->size() || piece.length > file->size() - piece.offset) {
          chunk.then = Chunk::Then::kAbort;  // gone or cut since: the reader sees a cut body
          return chunk;
        }
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.length - done, kContentChunk - chunk.text.size()));
      std::string_view bytes = file->read(piece.offset + done, want);
      if (bytes.empty()) {
        chunk.then = Chunk::Then::kAbort;
        return chunk;
      }
      chunk.text.append(bytes);
      done += bytes.size();
    }
    if (index == pieces.size()) chunk.then = Chunk::Then::kEnd;
    return chunk;
  };
  return reply;
}

}  // namespace

EndpointReply download_members(const EndpointContext& context, EndpointRequest& request) {
  const std::string& id = request.id;
  if (!is_task_id(id)) return error_reply(404, "File not found");
  // As for /download: the fetch settles the hand-out (of a current one).
  if (from_old_handout(context, request)) return error_reply(404, "File not found");
  context.store.mark_fetched(id);
  if (ended_by_server(context, id)) return error_reply(404, "File not found");
  std::shared_ptr<FileBody> file = context.artifacts.open_member_list(id);
  if (!file) return error_reply(404, "File not found");
  EndpointReply reply;
  reply.content_type = "application/json";
  reply.file = std::move(file);
  return reply;
}

EndpointReply download_content(const EndpointContext& context, EndpointRequest& request) {
  const std::string& id = request.id;
  if (!is_task_id(id) || ended_by_server(context, id) || from_old_handout(context, request))
    return error_reply(404, "File not found");
  std::shared_ptr<const MemberList> list = context.by_content.member_list(id);
  if (!list) return error_reply(404, "File not found");

  // The members asked for, by increasing indexes.
  const Json body = json_body(request);
  auto wanted = body.find(std::string(kKeyMembers));
  if (wanted == body.end() || !wanted->is_array() || wanted->empty())
    return error_reply(400, "members required");
  std::vector<const ArchiveMember*> asked;
  asked.reserve(wanted->size());
  int64_t last = -1;
  for (const Json& index : *wanted) {
    if (!index.is_number_unsigned() || index.get<uint64_t>() >= list->members.size() ||
        static_cast<int64_t>(index.get<uint64_t>()) <= last)
      return error_reply(400, "members must be increasing indexes into the member list");
    last = static_cast<int64_t>(index.get<uint64_t>());
    asked.push_back(&list->members[static_cast<size_t>(last)]);
  }
  std::vector<Piece> pieces;
  pieces.reserve(asked.size());
  if (std::shared_ptr<FileBody> archive = context.artifacts.open_archive(id)) {
    for (const ArchiveMember* m : asked) pieces.push_back({std::string(), m->offset, m->compressed});
    return chunked_pieces(std::move(pieces), [archive](const std::string&) { return archive; });
  }
  // The archive is not written (it is, when first downloaded): the data
  // comes from the stored content it is written from.
  std::optional<std::string> space = context.artifacts.content_space(id);
  if (!space) return error_reply(404, "File not found");
  for (const ArchiveMember* m : asked) pieces.push_back({m->member.sha256, kBlobHeaderSize, m->compressed});
  return chunked_pieces(std::move(pieces), [&content = context.content, space = *space](const std::string& digest) {
    return content.open_blob(space, digest);
  });
}

}  // namespace brenlo::server
