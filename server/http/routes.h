// The route table: the one list of the server's endpoints, from which the
// path patterns, the method rules (405, OPTIONS), the body limits and the
// lookup of a path's endpoint are all made. An endpoint is added as one row
// here and one function in the endpoints (server/endpoints/). Plain data and pure functions: any
// thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/endpoints/task_endpoints.h"
#include "server/http/limits.h"

namespace brenlo::server {

// How a route's body is taken: read whole first, up to the JSON or the line
// limit, or read as it arrives (a multipart upload, up to the upload limit).
enum class BodyKind { kJson, kLine, kUpload };

using EndpointFunction = EndpointReply (*)(const EndpointContext& context, EndpointRequest& request);

// Whether an endpoint may block (sync the disk, write an archive, wait for
// a database), and so runs on the worker pool, or never does and may run on
// the loop thread that read its request (with a store that answers at once:
// TaskStore::answers_at_once()). Marked by hand for each route; a route not
// marked runs on the pool.
enum class Blocks {
  kMay,
  kNever,
  // A line post: stored without a sync unless it ends the task (its
  // terminal marker is synced, the task's end journaled).
  kWhenItEnds,
};

struct Route {
  std::string_view name;  // the first path segment; empty: the path "/"
  bool with_id;           // followed by "/<task_id>"
  bool get;               // served on GET (and HEAD); otherwise on POST
  BodyKind body;
  EndpointFunction serve;
  Blocks blocks = Blocks::kMay;
};

// Every route, in the order their patterns are tried.
std::span<const Route> routes();

// The route's path pattern (an ECMAScript regular expression matched against
// the whole path); repeated "/" count as one, so that a base URL ending with
// "/" still works. A route with an id has it as the first group.
std::string route_pattern(const Route& route);

// The endpoint that a request path names, as the patterns match it; nullptr
// when none does.
const Route* route_for(std::string_view path);

// The routes whose body is read as it arrives, and one pattern for all of
// them (so that a line post is tried against as few patterns as possible):
// group i + 1 matches when upload_routes()[i] does (holding its id, or its
// name when it has none). The GET routes match it too, in no group, so that
// a body posted to them is read and dropped before its 405.
std::vector<const Route*> upload_routes();
std::string upload_pattern();

// What a request with `method` on `route` (nullptr: on no route) gets before
// any handler: routed to a handler (which may still refuse it), the list of
// allowed methods (OPTIONS), or a 405.
enum class MethodRule { kRoute, kOptions, kNotAllowed };
MethodRule method_rule(const Route* route, std::string_view method);
// The "Allow" header of the route's 405 and OPTIONS replies.
std::string allowed_methods(const Route& route);

// The most that a request's body may hold, by its endpoint.
uint64_t body_limit(const Route* route, std::string_view method, const ServerLimits& limits);

// Whether the request (`route` served with `method`, its whole `body` read)
// may be served on a loop thread: its route never blocks, or blocks only at
// a task's end and this body holds no terminal marker.
bool serves_without_blocking(const Route& route, std::string_view method, std::string_view body);

}  // namespace brenlo::server
