// Fuzz target: a "multipart/form-data" body, split into its parts by the
// front end's parser (multipart_body.h) as it arrives in pieces, read by
// read_form with the file part spooled into a scratch directory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/scratch_dir.h"
#include "server/http/form_upload.h"
#include "server/http/multipart_body.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBoundary[] = "fuzzboundary";

// Reads one body as the server does, and checks what read_form made of it.
void check_form(std::string body) {
  // Small limits, so that inputs reach them; the file part is refused
  // after a wrong token, as the server does.
  brenlo::server::ServerLimits limits;
  limits.form_fields = 8;
  limits.form_field_bytes = 256;
  limits.form_total_field_bytes = 1024;
  auto gate = [](const brenlo::server::FormUpload& fields) { return fields.field("token").value_or("tok") == "tok"; };
  // The body comes in pieces of a few sizes, as it would from a socket.
  auto raw = [&body](const brenlo::server::DataHandler& on_data) {
    size_t at = 0;
    size_t piece = 1 + body.size() % 7;
    while (at < body.size()) {
      const size_t n = std::min(piece, body.size() - at);
      if (!on_data(body.data() + at, n)) return false;
      at += n;
      piece = piece * 3 % 1021 + 1;
    }
    return true;
  };
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  brenlo::server::FormUpload form = brenlo::server::read_form(brenlo::server::streamed_form(type, raw), "archive",
                                                              brenlo::fuzz::scratch_dir(), true, limits, gate);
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_form(std::string(reinterpret_cast<const char*>(data), size));
  // The spool file of a part is gone once its form is.
  brenlo::fuzz::require_scratch_holds_only();
  return 0;
}
