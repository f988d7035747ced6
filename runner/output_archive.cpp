#include "runner/output_archive.h"

#include <fstream>
#include <stdexcept>

#include "common/cancellation.h"
#include "common/protocol.h"
#include "common/temp_file.h"
#include "common/zip_writer.h"
#include "runner/console.h"
#include "runner/output_sender.h"

namespace brenlo {

namespace fs = std::filesystem;

fs::path zip_new_files(const fs::path& workdir, const std::set<std::string>& inventory) {
  TempPath archive(make_temp_file(".zip"));
  ZipWriter writer(archive.path());
  for (auto it = fs::recursive_directory_iterator(workdir); it != fs::recursive_directory_iterator(); ++it) {
    fs::file_status status = it->symlink_status();
    std::string name = it->path().filename().string();
    if (fs::is_directory(status)) {
      if (name == "venv" || name == "__pycache__" || name == ".local") it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;  // symbolic links, sockets, pipes, devices
    if (name.ends_with(".pyc") || name.ends_with(".pyo")) continue;
    fs::path relative = it->path().lexically_relative(workdir);
    if (inventory.count(relative.string())) continue;
    writer.add_file(it->path(), relative.generic_string());
  }
  writer.close();
  fs::path path = archive.path();
  archive.release();
  return path;
}

void upload_output(HttpTransport& http, const std::string& server, const std::string& task_id, const fs::path& workdir,
                   const std::set<std::string>& inventory) {
  TempPath archive(zip_new_files(workdir, inventory));
  if (!std::ifstream(archive.path(), std::ios::binary))
    throw std::runtime_error("cannot open the output archive " + archive.path().string());
  bool uploaded = false;
  try {
    http.post_form(server + std::string(kSubmitOutputZipPath) + "/" + task_id, {},
                   FormFile{std::string(kKeyArchive), archive.path(), archive.path().filename().string()});
    uploaded = true;
  } catch (const HttpError& e) {
    throw_if_cancelled();
    say(std::string("❌ Error sending output zip: ") + e.what());
  }
  if (uploaded) send_output(http, server, task_id, std::string(kOutputDone));
  fs::path path = archive.path();
  if (!archive.remove()) {
    say("❌ Clean-up failed: cannot delete " + path.string());
    archive.release();
  }
}

}  // namespace brenlo
