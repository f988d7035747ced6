/*
 * A ResumingStream reads one logical stream over several connections that break, and the tests
 * compare the bytes delivered, the URLs asked and the waits in between. Each connection gets its
 * answer from a script or a lambda instead of a server. After a drop the stream asks again with
 * ?from= and the number of whole records it has, and the Brenlo-Stream-From header tells where the
 * answer really starts. The Backoff reads the same fake clock that the wait callback moves
 * forward, so minutes of outage take no real time.
 */
#include "client/stream_resume.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace brenlo::client {
namespace {

// One scripted answer to a stream request.
struct Answer {
  long status = 200;
  std::optional<std::string> from;  // the Brenlo-Stream-From header
  std::string body;
  bool broken = false;  // the body breaks off (HttpError after it)
};

// A stream that answers from a script, on a clock that only the waits move.
struct Script {
  std::deque<Answer> answers;
  std::vector<std::string> urls;
  double now = 0;
  std::vector<double> waits;
  int lost = 0;
  std::string got;

  ResumingStream stream() {
    // The callbacks capture this, so the Script must outlive the stream it returns and must not be
    // moved meanwhile.
    return ResumingStream(
        [this](const std::string& url, const std::function<void(const HttpReply&)>& on_head,
               const std::function<bool(std::string_view)>& on_data) -> long {
          urls.push_back(url);
          // An empty script acts as a refused connection: it throws before any head or data is
          // delivered.
          if (answers.empty()) throw HttpError("Couldn't connect to server");
          Answer a = answers.front();
          answers.pop_front();
          HttpReply head;
          head.status = a.status;
          if (a.from) head.headers.push_back({"brenlo-stream-from", *a.from});
          // The head goes first, because the stream needs the starting record before it can tell
          // which bytes it already has.
          on_head(head);
          // In pieces of three bytes, cut anywhere.
          for (size_t i = 0; i < a.body.size(); i += 3)
            if (!on_data(std::string_view(a.body).substr(i, 3))) return a.status;
          // Thrown after the body was handed over, so the data before the break still counts as
          // received.
          if (a.broken) throw HttpError("Transferred a partial file");
          return a.status;
        },
        "http://s/stream/t", Backoff({0.5, 10, kReconnectSeconds}, [this] { return now; }, [] { return 0.5; }),
        [this](double seconds) {
          waits.push_back(seconds);
          // Waiting only moves the clock on, and that is what makes the Backoff's time budget run
          // out.
          now += seconds;
        },
        [this] { ++lost; });
  }

  long read(ResumingStream& s) {
    return s.read([this](std::string_view data) {
      got.append(data);
      return true;
    });
  }
};

TEST(ResumingStream, EachByteOnceAcrossDropsWithAndWithoutTheServersHelp) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    std::vector<std::string> urls;
  };
  // Four records: only "\n" ends one here, and the "\r" inside "tw\ro" is plain data.
  const std::string all = "one\ntw\ro\nthree\nfour\n";
  // The first answer mostly breaks after two whole records and the piece "th", hence from=2, and
  // "th" must still come out once. Without the header the answer starts at record 0, so two
  // records are repeats; with "1" only "tw\ro" is. In the last case the 503 body is not passed on
  // and the same from=1 is asked again; after "three" the count is 3.
  const Case cases[] = {
      {"a server that resumes",
       {{200, std::nullopt, "one\ntw\ro\nth", true}, {200, "2", "three\nfour\n"}},
       {"http://s/stream/t", "http://s/stream/t?from=2"}},
      {"a server of the original protocol",
       {{200, std::nullopt, "one\ntw\ro\nth", true}, {200, std::nullopt, all}},
       {"http://s/stream/t", "http://s/stream/t?from=2"}},
      {"a server that starts earlier than asked",
       {{200, std::nullopt, "one\ntw\ro\nth", true}, {200, "1", "tw\ro\nthree\nfour\n"}},
       {"http://s/stream/t", "http://s/stream/t?from=2"}},
      {"refused connections, a 5xx page and two drops",
       {{200, std::nullopt, "one\n", true}, {503, std::nullopt, "{\"error\": \"Server busy\"}"},
        {200, "1", "tw\ro\nthree\nf", true}, {200, std::nullopt, all}},
       {"http://s/stream/t", "http://s/stream/t?from=1", "http://s/stream/t?from=1", "http://s/stream/t?from=3"}},
  };
  for (const Case& c : cases) {
    Script script;
    script.answers.assign(c.answers.begin(), c.answers.end());
    ResumingStream stream = script.stream();
    EXPECT_EQ(script.read(stream), 200) << c.what;
    EXPECT_EQ(script.got, all) << c.what;
    EXPECT_EQ(script.urls, c.urls) << c.what;
    // The loss is reported once per read, even in the last case, where the connection breaks,
    // recovers and breaks again.
    EXPECT_EQ(script.lost, 1) << c.what;
    EXPECT_EQ(stream.position().records, 4u) << c.what;
  }
}

TEST(ResumingStream, AGapTheServerReportsIsTakenAsItIs) {
  Script script;
  // The stream asks for record 1 but the server starts at 3. The missing records are not asked for
  // again, and the position follows the server: 3 plus the one record received makes 4.
  script.answers = {{200, std::nullopt, "one\n", true}, {200, "3", "four\n"}};
  ResumingStream stream = script.stream();
  EXPECT_EQ(script.read(stream), 200);
  EXPECT_EQ(script.got, "one\nfour\n");
  EXPECT_EQ(stream.position().records, 4u);
}

TEST(ResumingStream, GivesUpWithTheLastFailureOnceTheServerStaysAwayForTheBudget) {
  Script script;
  script.answers = {{200, std::nullopt, "one\n", true}};  // then only refused connections
  ResumingStream stream = script.stream();
  try {
    script.read(stream);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    // The text is that of the last refused connection, not the "Transferred a partial file" of the
    // first drop.
    EXPECT_STREQ(e.what(), "Couldn't connect to server");
  }
  EXPECT_EQ(script.got, "one\n");
  EXPECT_EQ(script.lost, 1);
  double waited = 0;
  for (double w : script.waits) waited += w;
  EXPECT_LE(waited, kReconnectSeconds);
  // Each wait is at most 10 seconds, so the stream may stop up to that much short of the budget
  // but never beyond it.
  EXPECT_GT(waited, kReconnectSeconds - 10);
  EXPECT_GT(script.waits.size(), 20u);  // back-off: the cap is reached, not one long wait
}

// Two outages of four minutes each, with a line between them: each one
// within the budget.
TEST(ResumingStream, ProgressStartsANewBudget) {
  double now = 0;
  int calls = 0;
  std::string got;
  auto answer = [&](const std::function<void(const HttpReply&)>& on_head,
                    const std::function<bool(std::string_view)>& on_data, const char* from, const char* body) {
    HttpReply head;
    head.status = 200;
    if (from) head.headers.push_back({"Brenlo-Stream-From", from});
    on_head(head);
    on_data(body);
  };
  ResumingStream stream(
      [&](const std::string&, const std::function<void(const HttpReply&)>& on_head,
          const std::function<bool(std::string_view)>& on_data) -> long {
        ++calls;
        if (calls == 1) {
          answer(on_head, on_data, nullptr, "one\n");
          throw HttpError("cut");
        }
        // The server is away until 240 and again from 250 to 490. The gap of 10 seconds is as long
        // as the longest wait, so a retry started before 240 cannot jump over it.
        if (now < 240 || (now >= 250 && now < 490)) throw HttpError("refused");
        if (now < 250) {
          answer(on_head, on_data, "1", "two\n");
          throw HttpError("cut");
        }
        answer(on_head, on_data, "2", "three\n");
        return 200;
      },
      "http://s/stream/t", Backoff({0.5, 10, kReconnectSeconds}, [&] { return now; }, [] { return 0.5; }),
      [&](double seconds) { now += seconds; }, [] {});
  EXPECT_EQ(stream.read([&](std::string_view data) {
    got.append(data);
    return true;
  }),
            200);
  EXPECT_EQ(got, "one\ntwo\nthree\n");
  // The whole read lasts longer than one budget, so it succeeds only because "two" started a new
  // one.
  EXPECT_GT(now, kReconnectSeconds);
}

}  // namespace
}  // namespace brenlo::client
