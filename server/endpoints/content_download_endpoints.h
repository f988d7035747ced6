// The endpoints that let a runner fetch the project of a task sent by
// content piece by piece (common/content_manifest.h): GET
// /download_members/<task_id> (the member list) and POST
// /download_content/<task_id> (the Deflate data of the members it lacks).
// Like /download they ask for no token. Each runs on the thread of its
// request; a chunked reply reads its pieces on that thread as it is sent.
#pragma once

#include "server/endpoints/task_endpoints.h"

namespace brenlo::server {

// The task's member list; settles the hand-out, as /download does. 404
// "File not found" for a task submitted whole.
EndpointReply download_members(const EndpointContext& context, EndpointRequest& request);
// {"members": [increasing indexes]}: those members' Deflate data, chunked.
EndpointReply download_content(const EndpointContext& context, EndpointRequest& request);

}  // namespace brenlo::server
