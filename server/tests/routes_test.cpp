// The route table: which endpoint a path names, the patterns the HTTP
// library is given for them (checked with std::regex, as the library
// matches them), the method rules and body limits.
#include "server/http/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/http/limits.h"
#include "server/tests/regex_match.h"

namespace brenlo::server {
namespace {

using server_test::regex_full_match;

// One table serves two checks: the endpoint route_for() finds, and that this route's own pattern
// matches the same path. A null name means that no route may be found. Slashes may be doubled
// before a segment, as in "//stream//x", but a missing leading slash, a trailing slash or a
// further segment leaves the path without a route.
TEST(RoutesTest, PathsNameTheirEndpointAsThePatternsMatchThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"/submit", "submit"},         {"//submit", "submit"},       {"/get_task", "get_task"},
      {"/download/x", "download"},   {"//stream//x", "stream"},    {"/submit_output_zip/x", "submit_output_zip"},
      {"/submit/x", nullptr},        {"/download", nullptr},       {"/download/x/y", nullptr},
      {"/stream/x/", nullptr},       {"stream/x", nullptr},        {"/metrics", "metrics"},
      {"/metrics/x", nullptr},       {"/nowhere", nullptr},        {"/submit_manifest", "submit_manifest"},
      {"//submit_content", "submit_content"}, {"/submit_manifest/x", nullptr}, {"/submit_contentx", nullptr},
  };
  for (const auto& [path, name] : cases) {
    const Route* route = route_for(path);
    // "none" stands in for a missing route on both sides, as a std::string_view must not be built
    // from a null pointer.
    EXPECT_EQ(route ? route->name : std::string_view("none"), name ? name : "none") << path;
    // EXPECT_EQ lets the test go on after a failure, so the pointer has to be checked before it is
    // used.
    if (route) {
      EXPECT_TRUE(regex_full_match(path, route_pattern(*route))) << path;
    }
  }
}

// The groups follow the order submit, submit_output_zip, submit_manifest, submit_content.
// regex_full_match() leaves out the whole match, so m[0] is group 1 and m[3] is group 4. A path
// such as "/download_output/abc" matches too, but sets neither of the first two groups.
TEST(RoutesTest, TheUploadPatternNamesEachUploadInItsGroupAndTakesTheGetRoutes) {
  const std::string uploads = upload_pattern();
  ASSERT_EQ(upload_routes().size(), 4u);
  std::vector<std::optional<std::string>> m;
  // Asserted here and below because a failed match would leave `m` with the groups of the match
  // before it.
  ASSERT_TRUE(regex_full_match("//submit", uploads, &m));
  // Guards the indexing up to m[3]. The number of groups is fixed by the pattern, so this one
  // check holds for the later matches as well.
  ASSERT_GE(m.size(), 4u);
  EXPECT_TRUE(m[0].has_value());
  ASSERT_TRUE(regex_full_match("/submit_output_zip/abc", uploads, &m));
  EXPECT_EQ(m[1].value_or(""), "abc");
  ASSERT_TRUE(regex_full_match("/download_output/abc", uploads, &m));
  // An optional tests true when its group took part in the match, even if the text it caught is
  // empty.
  EXPECT_FALSE(m[0] || m[1]);
  ASSERT_TRUE(regex_full_match("/submit_manifest", uploads, &m));
  EXPECT_TRUE(m[2] && !m[0]);
  ASSERT_TRUE(regex_full_match("/submit_content", uploads, &m));
  EXPECT_TRUE(m[3] && !m[0]);
  EXPECT_FALSE(regex_full_match("/submit_output/abc", uploads));
  EXPECT_FALSE(regex_full_match("/get_task", uploads));
}

TEST(RoutesTest, MethodRulesAndBodyLimitsFollowTheTable) {
  const ServerLimits limits;
  struct Case {
    const char* path;
    const char* method;
    MethodRule rule;
    uint64_t limit;
  };
  // The limit depends on the method as well as the path: a POST to "/submit_output/x" gets
  // line_body_bytes, a PUT to it json_body_bytes. kRoute does not mean that the endpoint takes the
  // method: POST on "/stream/x" yields it, though allowed_methods() below leaves POST out.
  const Case cases[] = {
      {"/get_task", "POST", MethodRule::kRoute, limits.json_body_bytes},
      {"/get_task", "GET", MethodRule::kNotAllowed, limits.json_body_bytes},
      {"/get_task", "OPTIONS", MethodRule::kOptions, limits.json_body_bytes},
      {"/submit", "POST", MethodRule::kRoute, limits.upload_body_bytes},
      {"/submit_output_zip/x", "POST", MethodRule::kRoute, limits.upload_body_bytes},
      {"/submit_manifest", "POST", MethodRule::kRoute, limits.upload_body_bytes},
      {"/submit_content", "POST", MethodRule::kRoute, limits.upload_body_bytes},
      {"/submit_output/x", "POST", MethodRule::kRoute, limits.line_body_bytes},
      {"/submit_output/x", "PUT", MethodRule::kRoute, limits.json_body_bytes},
      {"/stream/x", "GET", MethodRule::kRoute, limits.json_body_bytes},
      {"/stream/x", "HEAD", MethodRule::kRoute, limits.json_body_bytes},
      {"/stream/x", "OPTIONS", MethodRule::kOptions, limits.json_body_bytes},
      {"/stream/x", "TRACE", MethodRule::kNotAllowed, limits.json_body_bytes},
      {"/stream/x", "POST", MethodRule::kRoute, limits.json_body_bytes},
      {"/nowhere", "GET", MethodRule::kRoute, limits.json_body_bytes},
  };
  for (const Case& c : cases) {
    // Null for "/nowhere", so method_rule() and body_limit() must both cope with a null route;
    // they are expected to give kRoute and the JSON limit.
    const Route* route = route_for(c.path);
    EXPECT_EQ(method_rule(route, c.method), c.rule) << c.method << " " << c.path;
    EXPECT_EQ(body_limit(route, c.method, limits), c.limit) << c.method << " " << c.path;
  }
  // The exact text counts here, including the alphabetical order and the separators.
  EXPECT_EQ(allowed_methods(*route_for("/stream/x")), "GET, HEAD, OPTIONS");
  EXPECT_EQ(allowed_methods(*route_for("/submit")), "OPTIONS, POST");
}

// The body is part of the question because "/submit_output/x" is answered differently by the line
// it carries.
TEST(RoutesTest, OnlyTheEndpointsThatNeverBlockAreServedWithoutBlocking) {
  struct Case {
    const char* path;
    const char* method;
    const char* body;
    bool without_blocking;
  };
  const Case cases[] = {
      {"/healthz", "GET", "", true},
      {"/metrics", "HEAD", "", true},
      {"/status", "POST", R"({"token": "t"})", true},
      {"/status/x", "POST", "", true},
      {"/runners", "POST", "", true},
      {"/stream/x", "GET", "", true},
      {"/", "GET", "", true},
      {"/ui/page.js", "GET", "", true},
      {"/submit_output/x", "POST", R"({"line": "a line"})", true},
      {"/submit_output/x", "POST", R"({"line": "two\nlines"})", true},
      {"/submit_output/x", "POST", "not JSON", true},
      // A line that ends the task is synced.
      {"/submit_output/x", "POST", R"({"line": "[TASK_DONE]"})", false},
      {"/submit_output/x", "POST", R"({"line": "last\n[TASK_FAILED]"})", false},
      {"/submit_output/x", "POST", R"({"line": "\u005bTASK_DONE]"})", false},
      // The wrong method is refused by the endpoint's caller, on the pool.
      {"/stream/x", "POST", "", false},
      {"/status", "GET", "", false},
      {"/get_task", "POST", R"({"token": "t"})", false},
      {"/heartbeat/x", "POST", R"({"token": "t"})", false},
      {"/cancel/x", "POST", "", false},
      {"/download/x", "GET", "", false},
      {"/download_output/x", "GET", "", false},
      {"/download_members/x", "GET", "", false},
      {"/download_content/x", "POST", "", false},
      {"/submit", "POST", "", false},
      {"/submit_output_zip/x", "POST", "", false},
      {"/submit_manifest", "POST", "", false},
      {"/submit_content", "POST", "", false},
  };
  for (const Case& c : cases) {
    const Route* route = route_for(c.path);
    // Asserted, since the route is dereferenced next; one path without a route ends the whole
    // test.
    ASSERT_NE(route, nullptr) << c.path;
    EXPECT_EQ(serves_without_blocking(*route, c.method, c.body), c.without_blocking) << c.method << " " << c.path
                                                                                     << " " << c.body;
  }
}

}  // namespace
}  // namespace brenlo::server
