// Fuzz target: a "multipart/form-data" body, parsed by the HTTP library's
// own request path (its multipart parser is not part of its public header),
// read by read_form with the file part spooled into a scratch directory.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/scratch_dir.h"
#include "server/http/httplib_adapter.h"
#include "server/http/form_upload.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBoundary[] = "fuzzboundary";

// One request's bytes to read; what the server writes back is dropped.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, bytes_.size() - position_);
    bytes_.copy(ptr, n, position_);
    position_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

// A server whose request handling can be driven without a socket.
class UploadServer : public httplib::Server {
 public:
  UploadServer() {
    Post("/upload", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      // Small limits, so that inputs reach them; the file part is refused
      // after a wrong token, as the server does.
      brenlo::server::ServerLimits limits;
      limits.form_fields = 8;
      limits.form_field_bytes = 256;
      limits.form_total_field_bytes = 1024;
      auto gate = [](const brenlo::server::FormUpload& fields) { return fields.field("token").value_or("tok") == "tok"; };
      brenlo::server::FormUpload form =
          brenlo::server::read_form(brenlo::server::streamed_body(req, reader), "archive", brenlo::fuzz::scratch_dir(), true, limits, gate);
      if (form.file_refused && (form.has_file || !form.file.path().empty())) {
        std::fprintf(stderr, "a refused file part was taken\n");
        std::abort();
      }
      if (form.fields.size() > limits.form_fields) std::abort();
      if (form.file_received()) {
        // A kept file part is on disk with exactly the bytes counted.
        std::error_code ec;
        if (form.file.path().empty() || fs::file_size(form.file.path(), ec) != form.file_size || ec) {
          std::fprintf(stderr, "the spooled file does not hold the file part\n");
          std::abort();
        }
      }
      for (const auto& [name, value] : form.fields) {
        if (value.size() > limits.form_field_bytes || form.field(name) != value) std::abort();
      }
      res.status = form.complete ? 204 : 400;
    });
  }

  void handle(std::string request) {
    MemoryStream stream(std::move(request));
    bool closed = false;
    process_request(stream, true, closed, [](httplib::Request&) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static UploadServer server;
  std::string request = "POST /upload HTTP/1.1\r\nHost: fuzz\r\nContent-Type: multipart/form-data; boundary=";
  request += kBoundary;
  request += "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  request.append(reinterpret_cast<const char*>(data), size);
  server.handle(std::move(request));
  // The spool file of a part is gone once its form is.
  brenlo::fuzz::require_scratch_holds_only();
  return 0;
}
