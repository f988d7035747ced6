/*
 * Scripted server replies are fed to a QueueNotice and the text it prints is compared with the
 * expected lines. The main test runs each table case with its own transport and a clock moved by
 * hand, so no real time passes. A case lists the replies in the order the questions are asked,
 * then the full printed text and whether the notice is still on at the end. The other test checks
 * that a stopped notice neither asks nor prints.
 */
#include "client/queue_notice.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace brenlo::client {
namespace {

// Answers each status question with the next scripted reply; status 0
// stands for a network error.
class ScriptedTransport : public HttpTransport {
 public:
  std::deque<HttpReply> replies;
  int asked = 0;

  HttpReply post_json(const std::string&, const std::string& body, const std::vector<std::string>&) override {
    ++asked;
    EXPECT_EQ(body, R"({"token":"tok"})");
    // A script that has run out answers 404, which the table shows turns the notice off without a
    // word.
    HttpReply reply = replies.empty() ? HttpReply{404, "", {}} : replies.front();
    if (!replies.empty()) replies.pop_front();
    // The reply is already popped here, so a network error uses up its place in the script and the
    // next question gets the following reply.
    if (reply.status == 0) throw HttpError("no connection");
    return reply;
  }
  HttpReply post_form(const std::string&, const std::vector<FormField>&, const std::optional<FormFile>&) override {
    return {};
  }
  long get_to_file(const std::string&, const std::filesystem::path&) override { return 0; }
  long get_streamed(const std::string&, const std::function<bool(std::string_view)>&) override { return 0; }
};

HttpReply queued(int ahead) {
  return {200, R"({"state": "queued", "ahead": )" + std::to_string(ahead) + "}", {}};
}

TEST(QueueNotice, TellsEachNewPlaceOnceAndFallsSilentForGood) {
  struct Case {
    const char* what;
    std::vector<HttpReply> replies;
    std::string printed;
    bool on_after;
  };
  // Cases that end the notice have a further queued reply where they can show it: if the notice
  // kept asking, that reply would print an extra line. In the first case the repeated 2 prints
  // once, the network error ends nothing, 1 prints, "running" turns the notice off and queued(0)
  // is never heard.
  const Case cases[] = {
      {"a waiting task moving up, then starting",
       {queued(2), queued(2), {0, "", {}}, queued(1), {200, R"({"state": "running"})", {}}, queued(0)},
       "⏳ Queued: 2 tasks ahead\n⏳ Queued: 1 tasks ahead\n", false},
      {"a task waiting for labels no runner has: said once",
       {{200, R"({"state": "queued", "ahead": 0, "waiting_for": ["gpu", "a100"]})", {}},
        {200, R"({"state": "queued", "ahead": 0, "waiting_for": ["gpu", "a100"]})", {}},
        {200, R"({"state": "running"})", {}}},
       "⏳ Waiting for a runner with: gpu, a100\n⏳ Queued: 0 tasks ahead\n", false},
      {"a server of the original protocol", {{404, "Not found", {}}, queued(1)}, "", false},
      {"a reply that is not JSON", {{200, "<html>", {}}, queued(1)}, "", false},
      {"a refused token", {{403, R"({"error": "Unauthorized"})", {}}, queued(1)}, "", false},
      {"still waiting", {queued(0), queued(0)}, "⏳ Queued: 0 tasks ahead\n", true},
      {"no runner lately: said once, and again after runners came and went",
       {{200, R"({"state": "queued", "ahead": 0, "runners_seen": 0})", {}},
        {200, R"({"state": "queued", "ahead": 0, "runners_seen": 0})", {}},
        {200, R"({"state": "queued", "ahead": 0, "runners_seen": 1})", {}},
        {200, R"({"state": "queued", "ahead": 0, "runners_seen": 0})", {}}},
       std::string(kNoRunnerNotice) + "\n⏳ Queued: 0 tasks ahead\n" + kNoRunnerNotice + "\n", true},
  };
  for (const Case& c : cases) {
    ScriptedTransport http;
    http.replies.assign(c.replies.begin(), c.replies.end());
    std::ostringstream out;
    QueueNotice notice(http, "http://s/status/x", "tok", out);
    auto now = QueueNotice::Clock::time_point{} + std::chrono::hours(1);
    // One round per scripted reply. The second tick comes 10 ms later and must not take a reply,
    // or the script would be used up in half the rounds and the count below would be too high.
    for (size_t i = 0; i < c.replies.size(); ++i) {
      notice.tick(now);
      notice.tick(now + std::chrono::milliseconds(10));  // too soon: not asked
      now += QueueNotice::kInterval;
    }
    EXPECT_EQ(out.str(), c.printed) << c.what;
    EXPECT_EQ(notice.on(), c.on_after) << c.what;
    // At most, not exactly: a notice that has turned itself off leaves the rest of the script
    // unasked.
    EXPECT_LE(http.asked, static_cast<int>(c.replies.size())) << c.what;
  }
}

TEST(QueueNotice, SaysNothingOnceStopped) {
  ScriptedTransport http;
  http.replies = {queued(3)};
  std::ostringstream out;
  QueueNotice notice(http, "http://s/status/x", "tok", out);
  notice.stop();
  // The scripted reply would print a line if it were asked for, so the empty output shows that
  // stop() comes first.
  notice.tick();
  EXPECT_EQ(http.asked, 0);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace brenlo::client
