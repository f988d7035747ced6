/*
 * check_config runs here against a scripted transport, and each test compares its whole printed
 * report and its exit status with the expected ones. The table test also compares the requests
 * made, in order, so an extra or a missing probe fails it. The replies cover brenlo servers with
 * and without a list of runners, foreign web servers, a server error and a refused connection. The
 * second test damages the configuration instead, and shows which checks still run after a local
 * fault.
 */
#include "client/check_command.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace brenlo::client {
namespace {

// Answers each path with its scripted reply; status 0 is a refused connection.
class PathTransport : public HttpTransport {
 public:
  std::map<std::string, HttpReply> replies;
  std::vector<std::string> asked;  // "POST-json /runners {...}" etc.

  // Recorded as the path, a space and the body, for example `/runners {"token":"tok"}`. The
  // request is noted before the reply is made, so a refused connection also appears in `asked`.
  HttpReply post_json(const std::string& url, const std::string& body, const std::vector<std::string>&) override {
    asked.push_back(path(url) + " " + body);
    return reply(url);
  }
  HttpReply post_form(const std::string& url, const std::vector<FormField>& fields,
                      const std::optional<FormFile>& file) override {
    std::string form = path(url);
    // Fields are appended in the order sent and a file leaves just the mark " +file", so "/submit
    // token=tok" proves that neither an archive nor another field went along.
    for (const FormField& field : fields) form += " " + field.name + "=" + field.value;
    if (file) form += " +file";
    asked.push_back(form);
    return reply(url);
  }
  // Downloads are not recorded in `asked`; these two overrides are here because the interface
  // needs them.
  long get_to_file(const std::string&, const std::filesystem::path&) override { return 0; }
  long get_streamed(const std::string&, const std::function<bool(std::string_view)>&) override { return 0; }

 private:
  static std::string path(const std::string& url) { return url.substr(url.find('/', 8)); }
  HttpReply reply(const std::string& url) {
    auto it = replies.find(path(url));
    // A path without a script answers 404 with a JSON error, which is how the table plays a server
    // that lacks /runners.
    const HttpReply r = it == replies.end() ? HttpReply{404, R"({"error": "Not found"})", {}} : it->second;
    if (r.status == 0) throw HttpError("Couldn't connect to server");
    return r;
  }
};

const Json kConfig = {{"token", "tok"}, {"server", "http://127.0.0.1:9"}, {"docker_image", "python:3.11"}};
// The report's first line repeats the configured address. The pieces below are shared by the
// cases; kOlder takes the place of kAnswers when /runners is unknown but /submit answers as a
// brenlo server would.
constexpr char kHead[] = "🔎 http://127.0.0.1:9\n";
constexpr char kImage[] = "  ✅ Default image: python:3.11\n";
constexpr char kAnswers[] = "  ✅ The server answers\n";
constexpr char kAccepts[] = "  ✅ The server accepts your token\n";
constexpr char kOlder[] = "  ✅ The server answers (an earlier version, which does not list runners)\n";

TEST(CheckCommand, SaysWhatIsWellAndWhatToDoAboutEachFailure) {
  // `printed` is the complete report and `asked` the complete list of requests, so both must be
  // updated when a check is added or moved.
  struct Case {
    const char* what;
    std::map<std::string, HttpReply> replies;
    std::string printed;
    int status;
    std::vector<std::string> asked;
  };
  const std::string runners = "/runners {\"token\":\"tok\"}";
  // With /runners unknown, the token is tried on /submit without an archive: 400 for the missing
  // parts means the token passed, 403 that it was refused. A 405 there marks a foreign server, and
  // the report gives this status rather than the 404 before it. A 200 with an HTML page is
  // recognised from the first reply, so /submit is not asked. The image line ends each report,
  // since that check does not depend on the server.
  const Case cases[] = {
      {"all well",
       {{"/runners", {200, R"({"runners": [{"name": "gpu-box"}, {"name": "b"}], "queued": 0})", {}}}},
       std::string(kHead) + kAnswers + kAccepts + "  ✅ 2 runners asked for work in the last minute: gpu-box, b\n" +
           kImage,
       0,
       {runners}},
      {"no runner",
       {{"/runners", {200, R"({"runners": [], "queued": 3})", {}}}},
       std::string(kHead) + kAnswers + kAccepts + "  ❌ No runner asked for work in the last minute\n" +
           "  - Tasks wait in the queue until a runner asks for work; start one with: brenlo-runner --token TOKEN "
           "--server http://127.0.0.1:9 (tasks queued now: 3)\n" +
           kImage,
       1,
       {runners}},
      {"a refused token",
       {{"/runners", {403, R"({"error": "Unauthorized"})", {}}}},
       std::string(kHead) + kAnswers + "  ❌ The server does not accept your token\n" +
           "  - Ask the server's operator to add it (brenlo-server token-add TOKEN), or log in with another: "
           "brenlo login --token TOKEN --server URL\n" +
           kImage,
       1,
       {runners}},
      {"no server",
       {{"/runners", {0, "", {}}}},
       std::string(kHead) + "  ❌ The server does not answer: Couldn't connect to server\n" +
           "  - Start it (brenlo-server server, or: systemctl start brenlo-server), or set the right address: "
           "brenlo login --token TOKEN --server URL\n" +
           kImage,
       1,
       {runners}},
      {"a server of the original protocol that accepts the token",
       {{"/submit", {400, R"({"error": "archive and entry required"})", {}}}},
       std::string(kHead) + kOlder + kAccepts + "  ℹ️ The server does not list runners (it is of an earlier version)\n" +
           kImage,
       0,
       {runners, "/submit token=tok"}},
      {"a server of the original protocol that refuses it",
       {{"/submit", {403, R"({"error": "Unauthorized"})", {}}}},
       std::string(kHead) + kOlder + "  ❌ The server does not accept your token\n" +
           "  - Ask the server's operator to add it (brenlo-server token-add TOKEN), or log in with another: "
           "brenlo login --token TOKEN --server URL\n" +
           kImage,
       1,
       {runners, "/submit token=tok"}},
      {"another web server",
       {{"/runners", {404, "<html>nope</html>", {{"Content-Type", "text/html; charset=utf-8"}}}},
        {"/submit", {405, "<html>nope</html>", {}}}},
       std::string(kHead) + "  ❌ Something answers at this address, but not a brenlo server (HTTP 405)\n" +
           "  - Check the address, path included (brenlo config --show), and set the right one with: brenlo login "
           "--token TOKEN --server URL\n" +
           kImage,
       1,
       {runners, "/submit token=tok"}},
      {"a page at the address",
       {{"/runners", {200, "<html>hello</html>", {{"Content-Type", "text/html"}}}}},
       std::string(kHead) + "  ❌ Something answers at this address, but not a brenlo server (HTTP 200, text/html)\n" +
           "  - Check the address, path included (brenlo config --show), and set the right one with: brenlo login "
           "--token TOKEN --server URL\n" +
           kImage,
       1,
       {runners}},
      {"a failing server",
       {{"/runners", {500, R"({"error": "Internal error"})", {}}}},
       std::string(kHead) + "  ❌ The server answers with an error: HTTP 500 (Internal error)\n" +
           "  - Try again in a minute; if it stays, ask the server's operator to look at its log\n" + kImage,
       1,
       {runners}},
  };
  for (const Case& c : cases) {
    // A new transport for each case keeps the requests of one case out of the next one's list.
    PathTransport http;
    http.replies = c.replies;
    std::ostringstream out;
    EXPECT_EQ(check_config(kConfig, http, out), c.status) << c.what;
    EXPECT_EQ(out.str(), c.printed) << c.what;
    EXPECT_EQ(http.asked, c.asked) << c.what;
  }
}

// Neither local fault ends the report: without a token the server is still reported as answering,
// though nothing is said about accepting the token or about runners. Two faults still give the
// status 1, not a count.
TEST(CheckCommand, ALocalFaultIsFoundWithoutAskingTheServerForIt) {
  PathTransport http;
  http.replies["/runners"] = {200, R"({"runners": [{"name": "a"}]})", {}};
  std::ostringstream out;
  Json config = kConfig;
  config.erase("docker_image");
  config.erase("token");
  EXPECT_EQ(check_config(config, http, out), 1);
  EXPECT_EQ(out.str(), std::string(kHead) + "  ❌ No token in the configuration\n" +
                           "  - Log in with: brenlo login --token TOKEN --server URL\n" + kAnswers +
                           "  ❌ No default image is set\n  - Set one with: brenlo config --docker python:3.11\n");

  std::ostringstream bad;
  config = kConfig;
  // Without a scheme the report has no line about the server answering, even though the transport
  // has a good reply ready; the image is still checked.
  config["server"] = "127.0.0.1:5000";
  EXPECT_EQ(check_config(config, http, bad), 1);
  EXPECT_EQ(bad.str(), "🔎 127.0.0.1:5000\n  ❌ The server address does not begin with http:// or https://\n"
                       "  - Log in with: brenlo login --token TOKEN --server URL\n" +
                           std::string(kImage));
}

}  // namespace
}  // namespace brenlo::client
