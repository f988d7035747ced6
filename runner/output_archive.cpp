/*
 * Packs what a task added to its work directory into a temporary zip and posts it to the server,
 * followed by the kOutputDone line. The archive file has one owner at a time: zip_new_files
 * releases it on success, and upload_output puts the returned path straight into a TempPath of its
 * own. Files listed in the inventory are left out by name, whatever their present content.
 */
#include "runner/output_archive.h"

#include <fstream>
#include <stdexcept>
#include <string_view>

#include "common/cancellation.h"
#include "common/protocol.h"
#include "common/temp_file.h"
#include "common/zip_writer.h"
#include "runner/console.h"
#include "runner/output_sender.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

fs::path zip_new_files(const fs::path& workdir, const std::set<std::string>& inventory,
                       const std::string& file_prefix) {
  TempPath archive(make_temp_file(".zip", file_prefix));
  ZipWriter writer(archive.path());
  // One pass: the entry types come with the listing, relative names are cut
  // from the listed paths, and each new file is looked at once, by the writer.
  const size_t root_length = workdir.native().size() + (workdir.native().ends_with('/') ? 0 : 1);
  for (auto it = fs::recursive_directory_iterator(workdir); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status does not follow links, so a link to a file or directory has its own type and
    // is skipped below.
    fs::file_type type = it->symlink_status().type();
    const std::string& path = it->path().native();
    std::string_view name = path;
    name.remove_prefix(path.rfind('/') + 1);
    if (type == fs::file_type::directory) {
      // Stops the descent at any depth; a regular file with one of these names is still packed.
      if (name == "venv" || name == "__pycache__" || name == ".local") it.disable_recursion_pending();
      continue;
    }
    if (type != fs::file_type::regular) continue;  // symbolic links, sockets, pipes, devices
    if (name.ends_with(".pyc") || name.ends_with(".pyo")) continue;
    // With workdir "/tmp/w", root_length is 6 + 1 = 7 and "/tmp/w/out/a.txt" gives "out/a.txt";
    // the inventory must hold names in this form to match.
    std::string relative = path.substr(root_length);
    if (inventory.count(relative)) continue;
    writer.add_file(it->path(), relative);
  }
  // Closed while `archive` still owns the file, which is given up only once the zip is finished.
  writer.close();
  fs::path path = archive.path();
  archive.release();
  return path;
}

void upload_output(HttpTransport& http, const std::string& server, const std::string& task_id, const fs::path& workdir,
                   const std::set<std::string>& inventory, const std::function<void()>& packed,
                   const std::string& file_prefix) {
  TempPath archive(zip_new_files(workdir, inventory, file_prefix));
  if (packed) packed();
  // Throws before any request is made, and outside the try below, so the caller gets this error.
  if (!std::ifstream(archive.path(), std::ios::binary))
    throw std::runtime_error("cannot open the output archive " + archive.path().string());
  bool uploaded = false;
  try {
    http.post_form(server + std::string(kSubmitOutputZipPath) + "/" + task_id, {},
                   FormFile{std::string(kKeyArchive), archive.path(), archive.path().filename().string()});
    uploaded = true;
  } catch (const HttpError& e) {
    // A cancelled transfer may surface as an HttpError; it must leave as Cancelled, not be shown
    // as a failed upload.
    throw_if_cancelled();
    say(std::string("❌ Error sending output zip: ") + e.what());
  }
  // Comes after the archive, and is left out when the upload threw.
  if (uploaded) send_output(http, server, task_id, std::string(kOutputDone));
  fs::path path = archive.path();
  if (!archive.remove()) {
    say("❌ Clean-up failed: cannot delete " + path.string());
    archive.release();
  }
}

}  // namespace brenlo::runner
