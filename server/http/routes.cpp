#include "server/http/routes.h"

#include "server/endpoints/life_endpoints.h"

#include "common/json_member.h"
#include "common/protocol.h"
#include "server/endpoints/content_download_endpoints.h"
#include "server/endpoints/content_submission_endpoints.h"
#include "server/endpoints/web_endpoints.h"

namespace brenlo::server {

namespace {

// The busiest endpoint first: its pattern is tried first. Each row says
// whether its endpoint may block; never blocking: it reads the memory (and
// small files: the token list, a task's record) and writes nothing that is
// synced. The others sync the journal or a task's state (a hand-out, a
// fetch, a first heartbeat, a cancel), write an upload or an archive, or
// read a file of any size.
const Route kRoutes[] = {
    {"submit_output", true, false, BodyKind::kLine, &submit_output, Blocks::kWhenItEnds},
    {"get_task", false, false, BodyKind::kJson, &get_task},
    {"submit", false, false, BodyKind::kUpload, &submit},
    {"download", true, true, BodyKind::kJson, &download},
    {"stream", true, true, BodyKind::kJson, &stream, Blocks::kNever},
    {"submit_output_zip", true, false, BodyKind::kUpload, &submit_output_zip},
    {"download_output", true, true, BodyKind::kJson, &download_output},
    {"metrics", false, true, BodyKind::kJson, &metrics, Blocks::kNever},
    {"healthz", false, true, BodyKind::kJson, &healthz, Blocks::kNever},
    {"heartbeat", true, false, BodyKind::kJson, &heartbeat},
    {"status", false, false, BodyKind::kJson, &status_list, Blocks::kNever},
    {"status", true, false, BodyKind::kJson, &status_task, Blocks::kNever},
    {"give_back", true, false, BodyKind::kJson, &give_back},
    {"cancel", true, false, BodyKind::kJson, &cancel_task},
    {"runners", false, false, BodyKind::kJson, &runners, Blocks::kNever},
    {"submit_manifest", false, false, BodyKind::kUpload, &submit_manifest},
    {"submit_content", false, false, BodyKind::kUpload, &submit_content},
    {"download_members", true, true, BodyKind::kJson, &download_members},
    {"download_content", true, false, BodyKind::kJson, &download_content},
    {"", false, true, BodyKind::kJson, &web_page, Blocks::kNever},
    {"ui", true, true, BodyKind::kJson, &web_file, Blocks::kNever},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

std::string route_pattern(const Route& route) {
  std::string pattern = "/+" + std::string(route.name);
  if (route.with_id) pattern += "/+([^/]+)";
  return pattern;
}

const Route* route_for(std::string_view path) {
  if (!path.empty() && path.find_first_not_of('/') == std::string_view::npos) {
    for (const Route& route : kRoutes) {
      if (route.name.empty()) return &route;  // the web page at "/"
    }
  }
  if (path.empty() || path.front() != '/' || path.back() == '/') return nullptr;
  std::string_view segments[3];
  size_t count = 0;
  size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (count == 3) return nullptr;
    segments[count++] = path.substr(at, end - at);
    at = end;
  }
  for (const Route& route : kRoutes) {
    if (segments[0] == route.name && count == (route.with_id ? 2u : 1u)) return &route;
  }
  return nullptr;
}

std::vector<const Route*> upload_routes() {
  std::vector<const Route*> uploads;
  for (const Route& route : kRoutes) {
    if (!route.get && route.body == BodyKind::kUpload) uploads.push_back(&route);
  }
  return uploads;
}

std::string upload_pattern() {
  std::string pattern;
  auto add = [&pattern](const std::string& alternative) {
    if (!pattern.empty()) pattern += "|";
    pattern += alternative;
  };
  for (const Route* route : upload_routes()) {
    add(route->with_id ? route_pattern(*route) : "/+(" + std::string(route->name) + ")");
  }
  for (const Route& route : kRoutes) {
    if (route.get) add("/+" + std::string(route.name) + (route.with_id ? "/+[^/]+" : ""));
  }
  return pattern;
}

MethodRule method_rule(const Route* route, std::string_view method) {
  // Methods with a body are routed, so that the body is read (and dropped
  // when refused) and the connection stays usable.
  if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") return MethodRule::kRoute;
  if (!route || (route->get && (method == "GET" || method == "HEAD"))) return MethodRule::kRoute;
  return method == "OPTIONS" ? MethodRule::kOptions : MethodRule::kNotAllowed;
}

std::string allowed_methods(const Route& route) { return route.get ? "GET, HEAD, OPTIONS" : "OPTIONS, POST"; }

uint64_t body_limit(const Route* route, std::string_view method, const ServerLimits& limits) {
  if (route && method == "POST") {
    if (route->body == BodyKind::kUpload) return limits.upload_body_bytes;
    if (route->body == BodyKind::kLine) return limits.line_body_bytes;
  }
  return limits.json_body_bytes;
}

bool serves_without_blocking(const Route& route, std::string_view method, std::string_view body) {
  if (method != (route.get ? std::string_view("GET") : std::string_view("POST")) && !(route.get && method == "HEAD")) {
    return false;
  }
  switch (route.blocks) {
    case Blocks::kNever:
      return true;
    case Blocks::kMay:
      return false;
    case Blocks::kWhenItEnds: {
      // Any line that names a marker, wherever it stands in it: a post
      // that surely ends nothing runs on the loop, every other on the pool.
      // (Read as JSON whatever its Content-Type: the endpoint stores no
      // line of a body it does not read as JSON.)
      const Json post = Json::parse(body, nullptr, /*allow_exceptions=*/false);
      const std::string line = post.is_object() ? string_member(post, kKeyLine).value_or(std::string()) : std::string();
      return line.find(kTaskDone) == std::string::npos && line.find(kTaskFailed) == std::string::npos;
    }
  }
  return false;
}

}  // namespace brenlo::server
