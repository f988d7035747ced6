// The output archive of a task: every file the run created in the work
// directory (less virtual environments, caches, user-installed packages,
// compiled files and symbolic links), packed and uploaded to the server.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/http_transport.h"
#include "runner/output/output_sender.h"

namespace brenlo::runner {

// Packs the files below `workdir` whose relative paths are not in
// `inventory` into a new temporary ".zip" file and returns its path; the
// caller deletes it. Directories named exactly "venv", "__pycache__" or
// ".local" are not entered; "*.pyc", "*.pyo", symbolic links and anything
// else that is not a regular file are left out. Throws on failure.
std::filesystem::path zip_new_files(const std::filesystem::path& workdir, const std::set<std::string>& inventory,
                                    const std::string& file_prefix = "brenlo-");

// Builds the output archive, uploads it to "{server}/submit_output_zip/
// {task_id}" and then sends "[OUTPUT_DONE]" through `output`; an upload that fails with an
// error is shown on the console instead. Throws when the archive cannot be
// built or opened. `packed`, if set, is called between packing and upload.
// The archive's name begins with `file_prefix`.
void upload_output(HttpTransport& http, const std::string& server, const std::string& task_id, OutputSender& output,
                   const std::filesystem::path& workdir, const std::set<std::string>& inventory,
                   const std::function<void()>& packed = {}, const std::string& file_prefix = "brenlo-");

}  // namespace brenlo::runner
