// Reading a "multipart/form-data" request body as it arrives: text fields
// into memory, the one file part into a temporary file in the task storage
// directory, which is renamed into place only once the request is accepted.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/temp_file.h"
#include "server/limits.h"

namespace brenlo {

struct FormUpload {
  std::map<std::string, std::string> fields;  // text fields; the first of a name wins
  bool complete = false;   // the whole body was read and parsed
  bool has_file = false;   // a file part of the wanted name with a non-empty file name
  TempPath file;           // its bytes, when kept; removed unless committed
  uint64_t file_size = 0;
  // Why the read stopped early: a message for a 413 when the text fields
  // went beyond the limits; `file_refused` when the file part was refused.
  std::string too_large;
  bool file_refused = false;

  std::optional<std::string> field(const std::string& name) const;
  // A complete file part was received (and kept, when asked for).
  bool file_received() const { return complete && has_file; }
  // Moves the kept file to `target`, replacing what is there.
  void commit(const std::filesystem::path& target);
};

// Decides, from the fields read before it, whether the file part is taken.
using FileGate = std::function<bool(const FormUpload& fields_so_far)>;

// Reads the whole body of `req`. The file part named `file_field` is written
// to a temporary file in `spool_dir` when `keep_file`, and discarded
// otherwise. A body that is not multipart is read and ignored. Text fields
// beyond the form limits of `limits` stop the read (complete stays false,
// `too_large` says why); so does `accept_file` refusing the file part, before
// any of it is read (`file_refused`).
FormUpload read_form(const httplib::Request& req, const httplib::ContentReader& reader,
                     const std::string& file_field, const std::filesystem::path& spool_dir, bool keep_file,
                     const ServerLimits& limits = ServerLimits{}, const FileGate& accept_file = nullptr);

// Reads and discards the whole body.
void drain_body(const httplib::ContentReader& reader);

}  // namespace brenlo
