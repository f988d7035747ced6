// Reading a "multipart/form-data" request body as it arrives: text fields
// into memory, the one file part into a temporary file in the task storage
// directory, which is renamed into place only once the request is accepted.
// Its temporary file is named by temp_name() ("upload"), like every
// temporary file of the server, and removed at start when a crash left it.
// The body comes as a StreamedBody, which the HTTP adapter makes from the
// library's reader (and tests from a list of parts). A form is read on the
// thread of its request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/disk/disk.h"
#include "common/temp_file.h"
#include "server/http/limits.h"

namespace brenlo::server {

// One part of a "multipart/form-data" body, as its head names it.
struct FormPart {
  std::string name;
  std::string filename;  // empty for a text field
};
using PartHandler = std::function<bool(const FormPart& part)>;
using DataHandler = std::function<bool(const char* data, size_t size)>;

// A request body read as it arrives. `parts` (for a multipart body) calls
// `on_part` at the start of each part and `on_data` with its bytes; `data`
// calls `on_data` with the raw bytes. A handler returning false stops the
// read; both return false when the read stopped or the body broke off.
struct StreamedBody {
  bool multipart = false;
  std::function<bool(const PartHandler& on_part, const DataHandler& on_data)> parts;
  std::function<bool(const DataHandler& on_data)> data;
};

// A body with nothing in it.
StreamedBody empty_body();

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
  // The file part could not be kept: the disk is full. The body was read
  // to its end all the same, and nothing of the file is left.
  bool out_of_space = false;

  std::optional<std::string> field(const std::string& name) const;
  // A complete file part was received (and kept, when asked for).
  bool file_received() const { return complete && has_file; }
  // Moves the kept file to `target`, replacing what is there.
  void commit(const std::filesystem::path& target, Disk& disk = real_disk());
};

// Decides, from the fields read before it, whether the file part is taken.
using FileGate = std::function<bool(const FormUpload& fields_so_far)>;

// Reads the whole of `body`. The file part named `file_field` is written
// to a temporary file in `spool_dir` when `keep_file`, and discarded
// otherwise. A body that is not multipart is read and ignored. Text fields
// beyond the form limits of `limits` stop the read (complete stays false,
// `too_large` says why); so does `accept_file` refusing the file part, before
// any of it is read (`file_refused`).
FormUpload read_form(const StreamedBody& body, const std::string& file_field, const std::filesystem::path& spool_dir, bool keep_file,
                     const ServerLimits& limits = ServerLimits{}, const FileGate& accept_file = nullptr);

// Reads and discards the whole body.
void drain_body(const StreamedBody& body);

}  // namespace brenlo::server
