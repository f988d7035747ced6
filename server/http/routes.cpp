#include "server/http/routes.h"

#include "server/endpoints/life_endpoints.h"
#include "server/endpoints/content_download_endpoints.h"
#include "server/endpoints/content_submission_endpoints.h"
#include "server/endpoints/web_endpoints.h"

namespace brenlo::server {

namespace {

// The busiest endpoint first: its pattern is tried first.
const Route kRoutes[] = {
    {"submit_output", true, false, BodyKind::kLine, &submit_output},
    {"get_task", false, false, BodyKind::kJson, &get_task},
    {"submit", false, false, BodyKind::kUpload, &submit},
    {"download", true, true, BodyKind::kJson, &download},
    {"stream", true, true, BodyKind::kJson, &stream},
    {"submit_output_zip", true, false, BodyKind::kUpload, &submit_output_zip},
    {"download_output", true, true, BodyKind::kJson, &download_output},
    {"metrics", false, true, BodyKind::kJson, &metrics},
    {"healthz", false, true, BodyKind::kJson, &healthz},
    {"heartbeat", true, false, BodyKind::kJson, &heartbeat},
    {"status", false, false, BodyKind::kJson, &status_list},
    {"status", true, false, BodyKind::kJson, &status_task},
    {"cancel", true, false, BodyKind::kJson, &cancel_task},
    {"runners", false, false, BodyKind::kJson, &runners},
    {"submit_manifest", false, false, BodyKind::kUpload, &submit_manifest},
    {"submit_content", false, false, BodyKind::kUpload, &submit_content},
    {"download_members", true, true, BodyKind::kJson, &download_members},
    {"download_content", true, false, BodyKind::kJson, &download_content},
    {"", false, true, BodyKind::kJson, &web_page},
    {"ui", true, true, BodyKind::kJson, &web_file},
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

}  // namespace brenlo::server
