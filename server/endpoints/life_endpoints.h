// The endpoints of a task's life, beside the dispatch and relay endpoints
// of task_endpoints.h and in their style: a user's /status and /cancel (checked
// against the token that submitted the task, known only by its digest) and
// a runner's /heartbeat and /give_back. A task of another token is answered exactly as an
// unknown one. Each runs on the thread of its request.
#pragma once

#include "server/endpoints/task_endpoints.h"

namespace brenlo::server {

// The lines the server ends a task's output with when it ends the task itself.
extern const char kCancelledEnding[];  // "[RUNNER ERROR] Task cancelled", "[TASK_FAILED]"
extern const char kLostEnding[];       // "[RUNNER ERROR] The runner stopped responding", "[TASK_FAILED]"

// POST /status {"token"}: {"tasks": [summary, ...]}, the token's tasks, newest first.
EndpointReply status_list(const EndpointContext& context, EndpointRequest& request);
// POST /status/<task_id> {"token"}: the summary with "ahead" and
// "runners_seen" (while queued: the runners that asked for work in the last
// minute), "file", "image" and the resource limits.
EndpointReply status_task(const EndpointContext& context, EndpointRequest& request);
// POST /cancel/<task_id> {"token"}: {"task_id", "state": "cancelled" or
// "cancelling"}; 409 once the task has finished.
EndpointReply cancel_task(const EndpointContext& context, EndpointRequest& request);
// POST /heartbeat/<task_id> {"token": a runner's token}: {"cancel": bool};
// 404 once the task is not running. An "exit_status" in the body (the
// program's, sent once it has ended) is kept in the task's life.
EndpointReply heartbeat(const EndpointContext& context, EndpointRequest& request);
// POST /give_back/<task_id> {"token": a runner's token}: 204 when the task,
// running with no output yet and no cancel asked, is queued again; 409 for
// a task that is not so, 404 for an unknown one.
EndpointReply give_back(const EndpointContext& context, EndpointRequest& request);

}  // namespace brenlo::server
