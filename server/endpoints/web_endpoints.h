// The web page's endpoints: GET / (the page) and GET /ui/<file> (its
// style, scripts and icon), served from the files built into the program
// (server/web/). The page itself talks to the same endpoints as the command
// line (/status, /stream, /cancel, /download_output, /runners), with the
// token in each request's body. Its files carry a strict
// Content-Security-Policy and frame denial. Each runs on the thread of its
// request.
#pragma once

#include "server/endpoints/task_endpoints.h"

namespace brenlo::server {

// GET /: the page (index.html).
EndpointReply web_page(const EndpointContext& context, EndpointRequest& request);
// GET /ui/<file>: one of the page's files; 404 {"error": "Not found"} for a
// name that is none of them.
EndpointReply web_file(const EndpointContext& context, EndpointRequest& request);

}  // namespace brenlo::server
