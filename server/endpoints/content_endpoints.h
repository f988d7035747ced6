// The endpoints of a submission by content, which send only what the
// server has not seen. POST /submit_manifest takes the fields of /submit
// with the project's manifest (common/content_manifest.h) as its file part
// "manifest" instead of the archive, and answers {"missing": [digests]}
// while content is missing from the token's space, or, once all of it is
// there, assembles the task's project archive from it and answers like
// /submit. With the field "complete" set to "true", missing content is an
// error (400) instead. POST /submit_content takes the token and a ZIP
// archive "archive" of members named by the digests of their contents and
// answers {"stored": n}. Both check the token first, as /submit does, with
// its replies. GET /download_members/<task_id> and POST
// /download_content/<task_id> let a runner fetch such a task's project by
// content (common/content_manifest.h); like /download they ask for no
// token. A task by content keeps its member list and the name of its
// content space; its archive is written when first downloaded, or before
// the sweep of unused content could take what it is written from. Each runs
// on the thread of its request. A manifest is read as it goes, and the
// memory a large one took is handed back to the system after its request
// (glibc's malloc_trim: Linux-only).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "server/endpoints/task_endpoints.h"

namespace brenlo::server {

EndpointReply submit_manifest(const EndpointContext& context, EndpointRequest& request);
EndpointReply submit_content(const EndpointContext& context, EndpointRequest& request);
// The task's member list; settles the hand-out, as /download does. 404
// "File not found" for a task submitted whole.
EndpointReply download_members(const EndpointContext& context, EndpointRequest& request);
// {"members": [increasing indexes]}: those members' Deflate data, chunked.
EndpointReply download_content(const EndpointContext& context, EndpointRequest& request);

// Writes the archive of task `id`, submitted by content, from its member
// list and stored content when it is not there yet (synced; one at a time
// in the process); true when the task has its archive afterwards. Throws
// when it cannot be written.
bool ensure_archive(const EndpointContext& context, const std::string& id);
// The work group of task `id`, submitted by content, for the task handed
// out ("work_group"): the same for the tasks of one token while the server
// runs, and derived from the token's content space with a key this process
// drew at random, so that a runner learns nothing of the token from it.
// Empty for a task submitted whole. A runner lets a task take over the work
// directory of the last task only within one group (runner/workspace/kept_work_dir.h).
std::string work_group_of(const EndpointContext& context, const std::string& id);
// The tasks with a member list and no archive in `task_dir`.
std::vector<std::string> archives_to_write(const std::filesystem::path& task_dir);

}  // namespace brenlo::server
