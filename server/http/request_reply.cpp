/*
 * Builds JSON replies, reads JSON request bodies and serves file bodies in pieces. A FileBody
 * comes from open() or of_bytes(), and whether bytes_ is set decides where read() takes its data.
 */
#include "server/http/request_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/protocol.h"
#include "common/text.h"

namespace brenlo::server {

namespace {

constexpr size_t kFileChunk = 256 * 1024;

bool is_json_content_type(const std::string& value) {
  // "Application/JSON; charset=utf-8" gives "application/json"; without a ";" find() returns npos
  // and substr() keeps the whole value.
  const std::string type = ascii_lower(trim(std::string_view(value).substr(0, value.find(';'))));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

}  // namespace

std::shared_ptr<FileBody> FileBody::open(const std::filesystem::path& path) {
  auto file = std::make_shared<FileBody>();
  file->fd_ = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file->fd_) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // Asking the open descriptor, not the path, ties type and size to the very file that read()
  // uses. A directory opens read-only without error, so it is turned away here.
  if (fstat(file->fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  file->size_ = static_cast<uint64_t>(st.st_size);
  file->path_ = path;
  return file;
}

std::shared_ptr<FileBody> FileBody::of_bytes(std::shared_ptr<const std::string> bytes) {
  auto body = std::make_shared<FileBody>();
  // bytes_ must never stay null here, or read() would turn to a descriptor that was never opened.
  if (!bytes) bytes = std::make_shared<const std::string>();
  body->size_ = bytes->size();
  body->bytes_ = std::move(bytes);
  return body;
}

// A piece from disk lies in buffer_ and is valid until the next read(); one from memory points
// into the shared bytes. Callers advance by the size returned, as a piece may be shorter than
// asked: 1 MiB takes at least four calls.
std::string_view FileBody::read(uint64_t offset, size_t length) {
  if (bytes_) {
    if (offset >= bytes_->size()) return {};
    return std::string_view(*bytes_).substr(static_cast<size_t>(offset), std::min(length, kFileChunk));
  }
  buffer_.resize(std::min(length, kFileChunk));
  ssize_t n = ::pread(fd_.get(), buffer_.data(), buffer_.size(), static_cast<off_t>(offset));
  if (n <= 0) return {};
  return std::string_view(buffer_.data(), static_cast<size_t>(n));
}

std::string json_text(const Json& value) {
  // Invalid UTF-8 is replaced by U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace) + "\n";
}

EndpointReply json_reply(int status, const Json& body) {
  EndpointReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = json_text(body);
  return reply;
}

EndpointReply error_reply(int status, const std::string& message) {
  Json body = Json::object();
  body[std::string(kKeyError)] = message;
  return json_reply(status, body);
}

Json json_body(const EndpointRequest& request) {
  if (is_json_content_type(request.content_type)) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
    // {}.
    Json value = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) return value;
  }
  return Json::object();
}

}  // namespace brenlo::server
