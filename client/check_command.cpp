/*
 * Prints a diagnosis of the client's set-up, one finding at a time, and turns it into an exit
 * status. check_command loads the configuration and hands it with a real HTTP client to
 * check_config, which judges token, address and image and leaves the server to check_server. That
 * one asks for the list of runners and sorts the reply by status and shape; a 404 leads to
 * check_original when there is a token to try. The steps write to one Findings object, which
 * remembers a failure, so a later pass cannot undo it.
 */
#include "client/check_command.h"

#include <optional>
#include <string>
#include <vector>

#include "client/config.h"
#include "client/usage_error.h"
#include "common/http_client.h"
#include "common/json_member.h"
#include "common/protocol.h"
#include "common/text.h"

namespace brenlo::client {

namespace fs = std::filesystem;

namespace {

constexpr char kLoginHint[] = "Log in with: brenlo login --token TOKEN --server URL";

// The findings, printed as they are made.
class Findings {
 public:
  explicit Findings(std::ostream& out) : out_(out) {}

  // Flushed line by line, so that the user sees what is settled while the next request still
  // waits.
  void pass(const std::string& what) { out_ << "  ✅ " << what << "\n" << std::flush; }
  void note(const std::string& what) { out_ << "  ℹ️ " << what << "\n" << std::flush; }
  void fail(const std::string& what, const std::string& remedy) {
    out_ << "  ❌ " << what << "\n  - " << remedy << "\n" << std::flush;
    failed_ = true;
  }
  // A note leaves the status alone; a single fail makes it 1 for good.
  int status() const { return failed_ ? 1 : 0; }

 private:
  std::ostream& out_;
  bool failed_ = false;
};

// What the server said about the token and its runners.
enum class Answer { kNone, kOther, kError, kRefused, kAccepted };

// A reply that is not JSON, such as a proxy's HTML page, gives a discarded value instead of an
// exception. Callers therefore test the shape before they read from it.
Json parsed(const HttpReply& reply) { return Json::parse(reply.body, nullptr, /*allow_exceptions=*/false); }

// A reply in the server's own form: a JSON object with an "error" text.
bool is_error_reply(const Json& body) { return string_member(body, kKeyError).has_value(); }

// "HTTP 404, text/html" of a reply that is not the server's own.
std::string reply_kind(const HttpReply& reply) {
  std::string kind = "HTTP " + std::to_string(reply.status);
  if (std::optional<std::string> type = reply.header("Content-Type")) {
    // Cuts the parameters off: "text/html; charset=utf-8" becomes "text/html", and a type without
    // a semicolon stays whole. The text comes from the other side, so it is sanitized before it
    // reaches the terminal.
    kind += ", " + sanitize_utf8(type->substr(0, type->find(';')));
  }
  return kind;
}

void something_else(Findings& findings, const HttpReply& reply) {
  findings.fail("Something answers at this address, but not a brenlo server (" + reply_kind(reply) + ")",
                "Check the address, path included (brenlo config --show), and set the right one with: brenlo login "
                "--token TOKEN --server URL");
}

void server_error(Findings& findings, const HttpReply& reply, const Json& body) {
  std::string what = "The server answers with an error: HTTP " + std::to_string(reply.status);
  // A 503 gets here without an error text too; then the status number has to do.
  if (std::optional<std::string> error = string_member(body, kKeyError)) what += " (" + sanitize_utf8(*error) + ")";
  findings.fail(what, "Try again in a minute; if it stays, ask the server's operator to look at its log");
}

void token_refused(Findings& findings) {
  findings.fail("The server does not accept your token",
                "Ask the server's operator to add it (brenlo-server token-add TOKEN), or log in with another: "
                "brenlo login --token TOKEN --server URL");
}

void no_runner(Findings& findings, const std::string& server, const Json& body) {
  std::string remedy = "Tasks wait in the queue until a runner asks for work; start one with: brenlo-runner "
                       "--token TOKEN --server " + sanitize_utf8(server);
  // The count is an extra: a reply without it, or with something other than an integer, still
  // gives the remedy.
  if (auto queued = body.find("queued"); queued != body.end() && queued->is_number_integer())
    remedy += " (tasks queued now: " + std::to_string(queued->get<long long>()) + ")";
  findings.fail("No runner asked for work in the last minute", remedy);
}

void runners_seen(Findings& findings, const std::string& server, const Json& body) {
  // Relies on check_server having found "runners" to be an array: operator[] on a const object
  // needs the key to exist.
  const Json& list = body["runners"];
  if (list.empty()) return no_runner(findings, server, body);
  std::string names;
  for (const Json& runner : list) {
    // A runner without a name is listed as "-", so that the names still add up to the count.
    const std::string name = string_member(runner, "name").value_or("-");
    names += (names.empty() ? "" : ", ") + sanitize_utf8(name);
  }
  const size_t count = list.size();
  findings.pass(std::to_string(count) + (count == 1 ? " runner" : " runners") +
                " asked for work in the last minute: " + names);
}

// A server of the original protocol: a submission with nothing but the
// token is refused with 403 for a token it does not accept and with 400
// (archive and entry required) for one it does; nothing is stored.
void check_original(Findings& findings, HttpTransport& http, const std::string& server, const std::string& token) {
  const HttpReply reply = http.post_form(server + std::string(kSubmitPath), {{std::string(kKeyToken), token}},
                                         std::nullopt);
  const Json body = parsed(reply);
  // The status alone proves little, since any web server may send 400 or 403; the JSON error text
  // is what marks the reply as the server's own.
  if ((reply.status != 403 && reply.status != 400) || !is_error_reply(body)) return something_else(findings, reply);
  findings.pass("The server answers (an earlier version, which does not list runners)");
  if (reply.status == 403) return token_refused(findings);
  findings.pass("The server accepts your token");
  findings.note("The server does not list runners (it is of an earlier version)");
}

void check_server(Findings& findings, HttpTransport& http, const std::string& server,
                  const std::optional<std::string>& token) {
  Json request = Json::object();
  // Without a token the question is still sent, because even a refusal shows that the server
  // answers.
  if (token) request[std::string(kKeyToken)] = *token;
  HttpReply reply;
  try {
    reply = http.post_json(server + std::string(kRunnersPath), request.dump());
    // Inside the try, so that a connection lost during this second request is reported like one
    // lost during the first.
    if (reply.status == 404 && token) return check_original(findings, http, server, *token);
  } catch (const HttpError& e) {
    findings.fail(std::string("The server does not answer: ") + e.what(),
                  "Start it (brenlo-server server, or: systemctl start brenlo-server), or set the right address: "
                  "brenlo login --token TOKEN --server URL");
    return;
  }
  const Json body = parsed(reply);
  // The order of the tests matters: value() throws on JSON that is not an object, so is_object has
  // to come first.
  const bool listed = reply.status == 200 && body.is_object() && body.value("runners", Json()).is_array();
  // A 503 counts as the server's trouble even without an error text, while a 502 with an HTML page
  // goes on to something_else.
  if (reply.status >= 500 && (is_error_reply(body) || reply.status == 503)) return server_error(findings, reply, body);
  // Two shapes show a server that knows this request: 200 with a list of runners, and 403 with an
  // error text.
  if (!listed && !(reply.status == 403 && is_error_reply(body))) {
    // Comes up just without a token, as a 404 with one has gone to check_original; so there is
    // nothing more to ask about.
    if (reply.status == 404 && is_error_reply(body)) {
      findings.pass("The server answers (an earlier version, which does not list runners)");
      return;
    }
    return something_else(findings, reply);
  }
  findings.pass("The server answers");
  if (!token) return;  // said already
  if (reply.status == 403) return token_refused(findings);
  findings.pass("The server accepts your token");
  runners_seen(findings, server, body);
}

}  // namespace

int check_config(const Json& config, HttpTransport& http, std::ostream& out) {
  Findings findings(out);
  const std::optional<std::string> server = string_member(config, kKeyServer);
  const std::optional<std::string> token = string_member(config, kKeyToken);
  const std::string head = server ? ascii_lower(server->substr(0, 8)) : std::string();
  out << "🔎 " << (server ? sanitize_utf8(*server) : std::string("(no server)")) << "\n";
  if (!token) findings.fail("No token in the configuration", kLoginHint);
  if (!server) {
    findings.fail("No server address in the configuration", kLoginHint);
  } else if (!head.starts_with("http://") && !head.starts_with("https://")) {
    findings.fail("The server address does not begin with http:// or https://", kLoginHint);
  } else {
    // Runs without a token too: the missing token is reported above, and the address can still be
    // checked.
    check_server(findings, http, *server, token);
  }
  const std::optional<std::string> image = string_member(config, kKeyDockerImage);
  // An empty image counts as none. This check does not depend on the server's answer, so one run
  // shows every problem it can find.
  if (image && !image->empty()) {
    findings.pass("Default image: " + sanitize_utf8(*image));
  } else {
    findings.fail("No default image is set", "Set one with: brenlo config --docker python:3.11");
  }
  return findings.status();
}

int check_command(const fs::path& config_file, std::ostream& out) {
  Json config;
  try {
    config = load_config(config_file);
  } catch (const UsageError&) {
    out << "❌ " << kNoConfig << "\n  - " << kLoginHint << "\n" << std::flush;
    return 1;
  }
  HttpClient http;
  http.set_timeouts(10, 30);
  return check_config(config, http, out);
}

}  // namespace brenlo::client
