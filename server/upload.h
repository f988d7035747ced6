// Reading a "multipart/form-data" request body as it arrives: text fields
// into memory, the one file part into a temporary file in the task storage
// directory, which is renamed into place only once the request is accepted.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/temp_file.h"

namespace brenlo {

struct FormUpload {
  std::map<std::string, std::string> fields;  // text fields; the first of a name wins
  bool complete = false;   // the whole body was read and parsed
  bool has_file = false;   // a file part of the wanted name with a non-empty file name
  TempPath file;           // its bytes, when kept; removed unless committed
  uint64_t file_size = 0;

  std::optional<std::string> field(const std::string& name) const;
  // A complete file part was received (and kept, when asked for).
  bool file_received() const { return complete && has_file; }
  // Moves the kept file to `target`, replacing what is there.
  void commit(const std::filesystem::path& target);
};

// Reads the whole body of `req`. The file part named `file_field` is written
// to a temporary file in `spool_dir` when `keep_file`, and discarded
// otherwise. A body that is not multipart is read and ignored. Text fields
// longer than a limit make the read fail (complete stays false).
FormUpload read_form(const httplib::Request& req, const httplib::ContentReader& reader,
                     const std::string& file_field, const std::filesystem::path& spool_dir, bool keep_file);

// Reads and discards the whole body.
void drain_body(const httplib::ContentReader& reader);

}  // namespace brenlo
