// The web page's endpoints in process: which paths reach them, the files
// built into the program, and the headers that keep the page to its own
// origin and out of frames.
#include "server/endpoints/web_endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "server/http/routes.h"
#include "server/tasks/memory_task_store.h"
#include "server/tests/test_support.h"
#include "server/web/web_files.h"

namespace brenlo::server {
namespace {

// Names are compared exactly, including case, and the first match wins. A missing header and one
// with an empty value both give "".
std::string header(const EndpointReply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return "";
}

class WebEndpointsTest : public ::testing::Test {
 protected:
  // Takes the place of the HTTP server: looks the route up and calls its handler directly. A path
  // without a route gets a 404 made here, not by a handler.
  EndpointReply get(const std::string& path) {
    const Route* route = route_for(path);
    if (!route) return error_reply(404, "no route");
    EndpointRequest request;
    // The id is what follows the last slash: "/ui/app.mjs" gives "app.mjs" and "/ui/.." gives
    // "..".
    if (route->with_id) request.id = path.substr(path.find_last_of('/') + 1);
    return route->serve(context_, request);
  }

  // The stores stay declared above context_, which is built from them: members are initialised in
  // declaration order.
  MemoryTaskStore store_;
  server_test::MemoryStores stores_;
  EndpointContext context_{store_, stores_.artifacts, stores_.content, stores_.by_content, "/nonexistent",
                           ServerLimits{}, nullptr, {}};
};

TEST_F(WebEndpointsTest, ThePageIsAtTheRootAndItsFilesBelowUi) {
  const struct {
    const char* path;
    int status;
    const char* type;  // the start of the content type
  } cases[] = {
      {"/", 200, "text/html"},          {"//", 200, "text/html"},
      {"/ui/app.mjs", 200, "text/javascript"}, {"/ui/output_window.mjs", 200, "text/javascript"},
      {"/ui/style.css", 200, "text/css"}, {"/ui/icon.svg", 200, "image/svg+xml"},
      {"/ui/index.html", 404, "application/json"}, {"/ui/..", 404, "application/json"},
      {"/ui/nothing.js", 404, "application/json"},
  };
  for (const auto& c : cases) {
    const EndpointReply reply = get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    // Only the start is compared, so a parameter such as a charset may follow the type.
    EXPECT_TRUE(reply.content_type.starts_with(c.type)) << c.path << ": " << reply.content_type;
  }
  // A file path needs exactly one segment after "/ui/": neither none nor two finds a route.
  EXPECT_EQ(route_for("/ui"), nullptr);
  EXPECT_EQ(route_for("/ui/a/b"), nullptr);
  EXPECT_EQ(route_for("/")->get, true);
  EXPECT_NE(get("/").body.find("<script type=\"module\" src=\"/ui/app.mjs\">"), std::string::npos);
}

TEST_F(WebEndpointsTest, EveryFileKeepsToItsOwnOriginAndOutOfFrames) {
  // Without this an empty list would skip the loop and the test would pass having checked nothing.
  ASSERT_FALSE(web_files().empty());
  for (const WebFile& file : web_files()) {
    // index.html is served at "/" and is a 404 below "/ui/", as the test above checks.
    const EndpointReply reply = file.name == "index.html" ? get("/") : get("/ui/" + std::string(file.name));
    ASSERT_EQ(reply.status, 200) << file.name;
    EXPECT_EQ(reply.body, file.bytes) << file.name;
    const std::string policy = header(reply, "Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << file.name;
    // The semicolon is part of the match: a further source after 'self' would fail it.
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << file.name;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << file.name;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << file.name;
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff") << file.name;
    EXPECT_EQ(header(reply, "X-Frame-Options"), "DENY") << file.name;
    EXPECT_EQ(header(reply, "Referrer-Policy"), "no-referrer") << file.name;
    // "" here means that no other origin is named.
    EXPECT_EQ(header(reply, "Access-Control-Allow-Origin"), "") << file.name;
  }
}

TEST_F(WebEndpointsTest, ThePageHasNoInlineScriptOrStyle) {
  for (const WebFile& file : web_files()) {
    if (!file.name.ends_with(".html")) continue;
    const std::string text(file.bytes);
    // Matches only the bare tag, so the page's own script tag with type and src passes.
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    EXPECT_EQ(text.find("<style"), std::string::npos);
    EXPECT_EQ(text.find(" style="), std::string::npos);
    // No inline event handler (an attribute " on...=").
    for (size_t at = text.find(" on"); at != std::string::npos; at = text.find(" on", at + 1)) {
      // Skips the space and "on", then the letters after them. In " onclick=" end stops at "=",
      // which fails; in " on the" it doesn't move, and in " only " it stops at a space, so both
      // pass.
      size_t end = at + 3;
      while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
      EXPECT_FALSE(end > at + 3 && end < text.size() && text[end] == '=') << text.substr(at, 20);
    }
    // The whole text is searched, so an absolute address in a comment or in visible text fails
    // too.
    EXPECT_EQ(text.find("http://"), std::string::npos);
    EXPECT_EQ(text.find("https://"), std::string::npos);
  }
}

}  // namespace
}  // namespace brenlo::server
