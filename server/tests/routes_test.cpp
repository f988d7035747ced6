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
    EXPECT_EQ(route ? route->name : std::string_view("none"), name ? name : "none") << path;
    if (route) {
      EXPECT_TRUE(regex_full_match(path, route_pattern(*route))) << path;
    }
  }
}

TEST(RoutesTest, TheUploadPatternNamesEachUploadInItsGroupAndTakesTheGetRoutes) {
  const std::string uploads = upload_pattern();
  ASSERT_EQ(upload_routes().size(), 4u);
  std::vector<std::optional<std::string>> m;
  ASSERT_TRUE(regex_full_match("//submit", uploads, &m));
  ASSERT_GE(m.size(), 4u);
  EXPECT_TRUE(m[0].has_value());
  ASSERT_TRUE(regex_full_match("/submit_output_zip/abc", uploads, &m));
  EXPECT_EQ(m[1].value_or(""), "abc");
  ASSERT_TRUE(regex_full_match("/download_output/abc", uploads, &m));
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
    const Route* route = route_for(c.path);
    EXPECT_EQ(method_rule(route, c.method), c.rule) << c.method << " " << c.path;
    EXPECT_EQ(body_limit(route, c.method, limits), c.limit) << c.method << " " << c.path;
  }
  EXPECT_EQ(allowed_methods(*route_for("/stream/x")), "GET, HEAD, OPTIONS");
  EXPECT_EQ(allowed_methods(*route_for("/submit")), "OPTIONS, POST");
}

}  // namespace
}  // namespace brenlo::server
