/*
 * Packs a run's new files into a temporary zip and uploads it as a form. upload_output() gets the
 * archive from zip_new_files(), reports that packing is over, and sends the done marker only if
 * the upload threw nothing. The archive is deleted after a failed upload too.
 */
#include "runner/output/output_archive.h"

#include <fstream>
#include <stdexcept>
#include <string_view>

#include "common/cancellation.h"
#include "common/protocol.h"
#include "common/temp_file.h"
#include "common/zip_writer.h"
#include "runner/console.h"
#include "runner/output/output_sender.h"
#include "runner/workspace/work_dir.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

fs::path zip_new_files(const fs::path& workdir, const std::set<std::string>& inventory,
                       const std::string& file_prefix) {
  // The TempPath owns the file until release(), so a throw while packing does not leave it behind;
  // after that the caller owns it.
  TempPath archive(make_temp_file(".zip", file_prefix));
  ZipWriter writer(archive.path());
  // One pass: the entry types come with the listing, and each new file is
  // looked at once, by the writer.
  walk_work_dir(workdir, [&](const WalkedEntry& entry) {
    const std::string_view name = entry.name;
    // For a directory the result says whether to enter it: "venv" is passed over, "venv2" is
    // entered.
    if (entry.is_directory) return name != "venv" && name != "__pycache__" && name != ".local";
    if (!entry.is_regular) return false;  // symbolic links, sockets, pipes, devices
    if (name.ends_with(".pyc") || name.ends_with(".pyo")) return false;
    std::string relative(entry.relative);
    if (!inventory.count(relative)) writer.add_file(workdir / relative, relative);
    return false;
  });
  writer.close();
  fs::path path = archive.path();
  archive.release();
  return path;
}

void upload_output(HttpTransport& http, const std::string& server, const std::string& task_id, OutputSender& output,
                   const fs::path& workdir,
                   const std::set<std::string>& inventory, const std::function<void()>& packed,
                   const std::string& file_prefix) {
  TempPath archive(zip_new_files(workdir, inventory, file_prefix));
  if (packed) packed();
  if (!std::ifstream(archive.path(), std::ios::binary))
    throw std::runtime_error("cannot open the output archive " + archive.path().string());
  bool uploaded = false;
  try {
    http.post_form(server + std::string(kSubmitOutputZipPath) + "/" + task_id, {},
                   FormFile{std::string(kKeyArchive), archive.path(), archive.path().filename().string()});
    uploaded = true;
  } catch (const HttpError& e) {
    // After a cancellation this leaves by throwing, so the message below is kept for real upload
    // errors.
    throw_if_cancelled();
    say(std::string("❌ Error sending output zip: ") + e.what());
  }
  if (uploaded) output.send_line(std::string(kOutputDone));
  // Copied first, because the message needs the path after remove() has run.
  fs::path path = archive.path();
  if (!archive.remove()) {
    say("❌ Clean-up failed: cannot delete " + path.string());
    archive.release();
  }
}

}  // namespace brenlo::runner
