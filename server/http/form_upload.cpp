/*
 * Turns a request body, delivered piece by piece through callbacks, into a FormUpload: text fields
 * gather in memory while the wanted file part passes through a buffered writer into a temporary
 * file. read_form() drives this with one state, the target of the current part, which the part
 * callback sets and the data callback obeys. A full disk doesn't stop the read, but a broken limit
 * or a refused file does. The temporary file belongs to the returned form until commit() renames
 * it into place.
 */
#include "server/http/form_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/file_descriptor.h"
#include "server/tasks/durable_file.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kWriteBuffer = 1 << 18;

// A file being written through a buffer, closed when done.
class SpoolFile {
 public:
  explicit SpoolFile(const fs::path& dir) {
    fd_ = create_temp_file_in(dir, "upload", path_);
    buffer_.reserve(kWriteBuffer);
  }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  // Closes without flushing, so a file abandoned before close() lacks whatever was still buffered.
  ~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  const fs::path& path() const { return path_; }

  // Flushing first keeps the bytes in order, also for a large piece that bypasses the buffer. With
  // 200000 bytes held, a piece of 100000 would pass 262144, so the 200000 are written out and the
  // new piece is buffered.
  void write(const char* data, size_t size) {
    if (buffer_.size() + size > kWriteBuffer) flush();
    if (size >= kWriteBuffer) {
      write_all(data, size);
    } else {
      buffer_.insert(buffer_.end(), data, data + size);
    }
  }

  void close() {
    flush();
    int fd = fd_;
    // Cleared before the call, so that the destructor doesn't close the same number again when
    // this throws.
    fd_ = -1;
    if (::close(fd) != 0) throw_file_error(errno, "write", path_);
  }

 private:
  void flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void write_all(const char* data, size_t size) {
    if (int err = brenlo::write_fully(fd_, data, size)) throw_file_error(err, "write", path_);
  }

  int fd_ = -1;
  fs::path path_;
  std::vector<char> buffer_;
};

}  // namespace

std::optional<std::string> FormUpload::field(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

void FormUpload::commit(const fs::path& target, Disk& disk) {
  if (file.path().empty()) throw std::logic_error("no uploaded file to store");
  try {
    disk.rename(file.path(), target);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot store " + target.string());
  }
  // Given up only after the rename succeeded; on a failure the form still owns the temporary file.
  file.release();
}

StreamedBody empty_body() {
  StreamedBody body;
  body.parts = [](const PartHandler&, const DataHandler&) { return true; };
  body.data = [](const DataHandler&) { return true; };
  return body;
}

FormUpload read_form(const StreamedBody& body, const std::string& file_field, const fs::path& spool_dir,
                     bool keep_file, const ServerLimits& limits, const FileGate& accept_file) {
  FormUpload form;
  if (!body.multipart) {
    drain_body(body);
    form.complete = true;
    return form;
  }

  enum class Target { kField, kFile, kSkip };
  Target target = Target::kSkip;
  std::string field_name;
  std::string field_value;
  std::unique_ptr<SpoolFile> spool;
  bool file_seen = false;
  size_t field_count = 0;
  size_t field_bytes = 0;

  // A full disk: the rest of the file part is read and dropped (the
  // connection stays in step), and what was written goes at once.
  auto give_up_spool = [&] {
    form.out_of_space = true;
    spool.reset();
    form.file.remove();
  };

  // No callback marks the end of a part, so this runs when the next one starts and once more after
  // the last. emplace() leaves an earlier field of the same name untouched.
  auto finish_part = [&] {
    if (target == Target::kField) form.fields.emplace(field_name, std::move(field_value));
    field_value.clear();
    target = Target::kSkip;
  };

  bool ok = body.parts(
      [&](const FormPart& part) {
        // Stores the preceding field first, so that accept_file sees it.
        finish_part();
        if (part.name == file_field && !part.filename.empty() && !file_seen) {
          if (accept_file && !accept_file(form)) {
            form.file_refused = true;
            return false;
          }
          file_seen = true;
          form.has_file = true;
          target = Target::kFile;
          if (keep_file) {
            try {
              spool = std::make_unique<SpoolFile>(spool_dir);
              form.file = TempPath(spool->path());
            } catch (const std::exception& e) {
              if (!is_out_of_space(e)) throw;
              form.out_of_space = true;
            }
          }
        } else if (part.filename.empty()) {
          if (++field_count > limits.form_fields) {
            form.too_large = "Too many form fields";
            return false;
          }
          target = Target::kField;
          field_name = part.name;
        } else {
          target = Target::kSkip;  // some other file part: not used
        }
        return true;
      },
      [&](const char* data, size_t size) {
        switch (target) {
          case Target::kFile:
            form.file_size += size;
            if (spool) {
              try {
                spool->write(data, size);
              } catch (const std::exception& e) {
                if (!is_out_of_space(e)) throw;
                give_up_spool();
              }
            }
            break;
          case Target::kField:
            // Adds up over all fields, including repeated names whose value is later dropped.
            field_bytes += size;
            if (field_value.size() + size > limits.form_field_bytes || field_bytes > limits.form_total_field_bytes) {
              form.too_large = "Form fields too large";
              return false;
            }
            field_value.append(data, size);
            break;
          case Target::kSkip:
            break;
        }
        return true;
      });
  finish_part();
  // The last buffered bytes reach the disk only here, so it can still turn out to be full.
  if (spool) {
    try {
      spool->close();
    } catch (const std::exception& e) {
      if (!is_out_of_space(e)) throw;
      give_up_spool();
    }
  }
  // Running out of space doesn't clear this: callers must look at out_of_space as well.
  form.complete = ok && form.too_large.empty() && !form.file_refused;
  return form;
}

void drain_body(const StreamedBody& body) {
  body.data([](const char*, size_t) { return true; });
}

}  // namespace brenlo::server
