#include "server/endpoints/web_endpoints.h"

#include <string_view>

#include "server/web/web_files.h"

namespace brenlo::server {

namespace {

// The page runs its own files only: no inline script or style, nothing
// from another origin, never inside a frame, no form posted elsewhere.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::string_view content_type_of(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".mjs") || name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

EndpointReply file_reply(std::string_view name) {
  for (const WebFile& file : web_files()) {
    if (file.name != name) continue;
    EndpointReply reply;
    reply.content_type = std::string(content_type_of(name));
    reply.body = std::string(file.bytes);
    reply.headers = {
        {"Content-Security-Policy", kContentSecurityPolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        // A new server's page is fetched anew, never a stale script.
        {"Cache-Control", "no-cache"},
    };
    return reply;
  }
  return error_reply(404, "Not found");
}

}  // namespace

EndpointReply web_page(const EndpointContext&, EndpointRequest&) { return file_reply("index.html"); }

EndpointReply web_file(const EndpointContext&, EndpointRequest& request) {
  // The page is served at "/" only; its other files below /ui/.
  if (request.id == "index.html") return error_reply(404, "Not found");
  return file_reply(request.id);
}

}  // namespace brenlo::server
