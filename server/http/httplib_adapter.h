// The one place that knows the HTTP library (cpp-httplib) from the inside,
// together with http_connection.h (the library's stream over one socket):
// the library's server with its protected pieces made reachable (the
// listening socket, each accepted connection, the per-connection loop),
// connections torn down at a stop, the route table's endpoints registered
// as the library's handlers, and the library's requests and replies
// translated to and from the endpoints' own. No other server file includes
// the library.
//
// Threads: the constructor, bind() and for_each_connection_socket() on any
// thread before or while serve() runs; serve() on one thread; each request
// on a thread of its connection; close_listener() and shut_down_connections()
// from any thread, also before serve().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/service/console_writer.h"
#include "server/endpoints/task_endpoints.h"
#include "server/http/limits.h"
#include "server/http/form_upload.h"

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace brenlo::server {

// The body of a library request with a content reader, valid while the
// library's handler runs.
StreamedBody streamed_body(const httplib::Request& request, const httplib::ContentReader& reader);

class HttplibAdapter {
 public:
  // Serves the route table's endpoints with `context` (which outlives the
  // adapter) within `limits`, logging to `console`.
  HttplibAdapter(const ServerLimits& limits, const EndpointContext& context, Console console);
  ~HttplibAdapter();
  HttplibAdapter(const HttplibAdapter&) = delete;
  HttplibAdapter& operator=(const HttplibAdapter&) = delete;

  // Starts listening; port 0 picks a free one. The port, or 0 with the cause
  // in `error`.
  int bind(const std::string& host, int port, std::string& error);
  // Serves until close_listener(); returns once every connection has ended.
  void serve();
  void close_listener();
  // Ends every connection being served, so that its thread notices the stop
  // at once.
  void shut_down_connections();
  // Calls `visit` with the socket of each connection being served, which
  // stays open until `visit` returns.
  void for_each_connection_socket(const std::function<void(int)>& visit);

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace brenlo::server
