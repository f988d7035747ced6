/*
 * Turns JSON values into files and back, and finds or creates the configuration directory. Reads
 * load the whole file before parsing it. A write formats the value first, fills a temporary file
 * beside the target, syncs and closes it, and only then renames it, so a failure before the rename
 * leaves the old file as it was. Parse errors carry the path but not the text.
 */
#include "common/json_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/file_descriptor.h"
#include "common/protocol.h"
#include "common/temp_file.h"

namespace brenlo {

namespace fs = std::filesystem;

std::string to_config_text(const Json& value) {
  // Invalid UTF-8 becomes a replacement character; the library's default handler would throw
  // instead.
  return value.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

Json read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  try {
    return Json::parse(buffer.str());
  } catch (const Json::exception&) {
    // Also a number beyond the range of a double: the library's own text
    // would quote the file's contents.
    throw std::runtime_error(path.string() + " is not valid JSON");
  }
}

std::optional<Json> read_json_object_file(const fs::path& path) {
  std::error_code ec;
  // A missing file leaves ec clear; ec is set when the path could not be examined, which must not
  // pass for absence.
  if (!fs::exists(path, ec)) {
    if (ec) throw std::runtime_error("cannot read " + path.string() + ": " + ec.message());
    return std::nullopt;
  }
  Json value = read_json_file(path);
  if (!value.is_object()) throw std::runtime_error(path.string() + " does not hold a JSON object");
  return value;
}

void write_json_file(const fs::path& path, const Json& value, Disk& disk) {
  const std::string text = to_config_text(value);
  fs::path dir = path.parent_path();
  // A bare file name has no parent; the temporary file must share the target's file system for the
  // rename to work.
  if (dir.empty()) dir = ".";
  fs::path temp;
  int fd = -1;
  try {
    fd = create_temp_file_in(dir, path.filename().string(), temp);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot write " + path.string());
  }
  // Errors keep their errno (a full disk is told apart from others).
  auto fail = [&](const char* what, int err) {
    unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), std::string("cannot write ") + path.string() + ": " + what);
  };
  auto fail_open = [&](const char* what) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    close(fd);
    fail(what, err);
  };
  if (fchmod(fd, 0600) != 0) fail_open("chmod");
  if (int err = write_fully(fd, text.data(), text.size())) {
    errno = err;
    fail_open("write");
  }
  try {
    disk.sync_all(fd, temp);
  } catch (const std::system_error& e) {
    errno = e.code().value();
    fail_open("fsync");
  }
  // fail_open would close the descriptor a second time, so the clean-up is spelled out here.
  if (close(fd) != 0) {
    int err = errno;
    unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
  }
  try {
    disk.rename(temp, path);
  } catch (const std::system_error& e) {
    unlink(temp.c_str());
    throw std::system_error(e.code().value(), std::generic_category(), "cannot write " + path.string());
  }
}

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("cannot find the home directory");
}

void ensure_private_dir(const fs::path& dir) {
  // An existing directory keeps its mode; EEXIST also comes for a plain file, hence the next
  // check.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  if (!fs::is_directory(dir)) throw std::runtime_error("cannot create " + dir.string() + ": not a directory");
}

fs::path ensure_config_dir() {
  fs::path dir = home_dir() / kConfigDirName;
  ensure_private_dir(dir);
  return dir;
}

}  // namespace brenlo
