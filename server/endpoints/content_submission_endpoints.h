// The endpoints of a submission by content, which send only what the
// server has not seen. POST /submit_manifest takes the fields of /submit
// with the project's manifest (common/content_manifest.h) as its file part
// "manifest" instead of the archive, and answers {"missing": [digests]}
// while content is missing from the token's space, or, once all of it is
// there, keeps the task's member list (its archive is written from it when
// first downloaded, server/content/content_tasks.h) and answers like
// /submit. With the field "complete" set to "true", missing content is an
// error (400) instead. POST /submit_content takes the token and a ZIP
// archive "archive" of members named by the digests of their contents and
// answers {"stored": n}. Both check the token first, as /submit does, with
// its replies. Each runs on the thread of its request. A manifest is read
// as it goes, and the memory a large one took is handed back to the system
// after its request (glibc's malloc_trim: Linux-only).
#pragma once

#include "server/endpoints/task_endpoints.h"

namespace brenlo::server {

EndpointReply submit_manifest(const EndpointContext& context, EndpointRequest& request);
EndpointReply submit_content(const EndpointContext& context, EndpointRequest& request);

}  // namespace brenlo::server
