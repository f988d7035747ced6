/*
 * Configs, output lines and server replies go through the client's run functions, and the
 * resulting text is compared exactly. The first tests turn a JSON config into form fields and a
 * server URL. The next ones follow a task's output, first line by line with a shared RunState,
 * then as raw chunks through StreamFollower, which has to find the line ends itself. The last ones
 * cover the notice about replies that do not come from a brenlo server, and the upload limit
 * learned from a reply header. Network access is replaced by fixed replies and callbacks.
 */
#include "client/run_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/content_submit.h"

namespace brenlo::client {
namespace {

// Keeps the order of the fields, so the table checks their sequence as well as their values.
std::string fields_text(const std::vector<FormField>& fields) {
  std::string text;
  for (const FormField& f : fields) text += f.name + "=" + f.value + ";";
  return text;
}

TEST(SubmissionFields, Table) {
  struct Case {
    const char* config;
    const char* fields;
  };
  // A missing key and a null differ for docker_image: missing gives python:3.11, null leaves the
  // field out. An empty string is still sent, as "gpu=;" shows, while a null ram is dropped. The
  // resource fields come out as gpu, ram, cpu, shm_size whatever their order in the config.
  const Case cases[] = {
      {R"({"token":"t","server":"http://s"})", "token=t;entry=main.py;docker_image=python:3.11;auto_install=false;"},
      {R"({"token":"t","docker_image":"img","auto_install":true})",
       "token=t;entry=main.py;docker_image=img;auto_install=true;"},
      {R"({"token":"t","docker_image":null,"auto_install":false})", "token=t;entry=main.py;auto_install=false;"},
      {R"({"token":"t","shm_size":"2g","cpu":"4","ram":"8g","gpu":"all"})",
       "token=t;entry=main.py;docker_image=python:3.11;auto_install=false;gpu=all;ram=8g;cpu=4;shm_size=2g;"},
      {R"({"token":"t","gpu":"","ram":null})", "token=t;entry=main.py;docker_image=python:3.11;auto_install=false;gpu=;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fields_text(submission_fields(Json::parse(c.config), "main.py")), c.fields) << c.config;
}

TEST(SubmissionFields, MissingTokenIsAnError) {
  EXPECT_THROW(submission_fields(Json::parse(R"({"server":"http://s"})"), "main.py"), std::runtime_error);
}

TEST(ServerUrl, NeedsAnHttpScheme) {
  EXPECT_EQ(server_url(Json::parse(R"({"server":"http://127.0.0.1:5000"})")), "http://127.0.0.1:5000");
  // The scheme matches in any case, and the URL comes back as written, with its capitals and its
  // trailing slash.
  EXPECT_EQ(server_url(Json::parse(R"({"server":"HTTPS://host/"})")), "HTTPS://host/");
  // Refused in turn: no server at all, an address without a scheme, a scheme other than http or
  // https, and a value that is not a string.
  for (const char* config : {R"({})", R"({"server":"127.0.0.1:5000"})", R"({"server":"file:///etc/passwd"})",
                             R"({"server":5})"}) {
    try {
      server_url(Json::parse(config));
      FAIL() << config;
    } catch (const std::runtime_error& e) {
      // The error must not repeat the configured value, so the message is searched for pieces of
      // the bad addresses.
      EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("passwd"), std::string::npos);
    }
  }
}

// Feeds lines through handle_stream_line until it ends the stream.
struct Replay {
  // Kept from one line to the next, because what [TASK_DONE] does depends on whether the output
  // was fetched before it.
  RunState state;
  std::ostringstream out;
  int fetches = 0;
  bool fetch_succeeds = true;

  StreamStep feed(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      StreamStep step = handle_stream_line(line, state, out, [&] {
        ++fetches;
        // The fake download writes into the same stream as the messages, so the expected text also
        // fixes when the download happens.
        out << "<fetch>\n";
        return fetch_succeeds;
      });
      // Lines after the ending step are not handled, which is why "never" is missing from the
      // expected output.
      if (step != StreamStep::kGoOn) return step;
    }
    return StreamStep::kGoOn;
  }
};

TEST(StreamLines, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool fetch_succeeds;
    StreamStep step;
    std::string out;
    int fetches;
    bool task_finished;
  };
  // Success takes both a fetched output and [TASK_DONE]; with only one of them the stream goes on,
  // though task_finished is already set by the marker. [TASK_FAILED] ends it at once, even after a
  // good download. Markers are recognised with white space around them. Trimming covers the UTF-8
  // no-break and ideographic spaces, and the invalid byte \xff is printed as the replacement
  // character.
  const Case cases[] = {
      {"lines trimmed, blank ones skipped",
       {"hello", "    indented", "", "\t \xc2\xa0", "tail  \xe3\x80\x80", "bad \xff byte"},
       true,
       StreamStep::kGoOn,
       "hello\nindented\n\ntail\nbad \xef\xbf\xbd byte\n",
       0,
       false},
      {"the usual success",
       {"out", "[OUTPUT_DONE]", "[TASK_DONE]", "never"},
       true,
       StreamStep::kSucceeded,
       "out\n📦 Output ZIP uploaded by Runner, downloading...\n<fetch>\n✅ Task finished successfully\n",
       1,
       true},
      {"a task done without output goes on",
       {"  [TASK_DONE]  ", "after"},
       true,
       StreamStep::kGoOn,
       "✅ Task finished successfully\nafter\n",
       0,
       true},
      {"a failed download keeps waiting",
       {"[OUTPUT_DONE]", "[TASK_DONE]"},
       false,
       StreamStep::kGoOn,
       "📦 Output ZIP uploaded by Runner, downloading...\n<fetch>\n✅ Task finished successfully\n",
       1,
       true},
      {"a failed task ends at once",
       {"[RUNNER ERROR] boom", "\t[TASK_FAILED]", "never"},
       true,
       StreamStep::kFailed,
       "[RUNNER ERROR] boom\n❌ Task failed\n",
       0,
       false},
      {"output done, then failure",
       {"[OUTPUT_DONE]", "[TASK_FAILED]"},
       true,
       StreamStep::kFailed,
       "📦 Output ZIP uploaded by Runner, downloading...\n<fetch>\n❌ Task failed\n",
       1,
       false},
  };
  for (const Case& c : cases) {
    Replay r;
    r.fetch_succeeds = c.fetch_succeeds;
    EXPECT_EQ(r.feed(c.lines), c.step) << c.what;
    EXPECT_EQ(r.out.str(), c.out) << c.what;
    EXPECT_EQ(r.fetches, c.fetches) << c.what;
    EXPECT_EQ(r.state.task_finished, c.task_finished) << c.what;
  }
}

// Counts the flushes of the stream it serves.
class CountingBuffer : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  // std::ostream::flush() and std::endl reach the buffer through sync(), so counting here catches
  // either way of flushing.
  int sync() override {
    ++flushes;
    return std::stringbuf::sync();
  }
};

TEST(StreamFollower, FlushesOncePerChunkWhereverTheChunksAreCut) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string printed;
    StreamStep end;
  };
  // A "\n", a "\r\n" and a lone "\r" each end one line. In the second case "llo\r" completes
  // "hello", and the "\n" that opens the next chunk belongs to the same line end, so no empty line
  // may appear between "hello" and "world".
  const Case cases[] = {
      {"many lines in one chunk", {"a\nb\r\nc\rd\n"}, "a\nb\nc\nd\n", StreamStep::kGoOn},
      {"a line cut across chunks, \r\n cut between them", {"he", "llo\r", "\nwor", "ld\n"}, "hello\nworld\n",
       StreamStep::kGoOn},
      {"an unterminated last line", {"x\ny"}, "x\ny\n", StreamStep::kGoOn},
      {"a marker in the middle of a chunk ends it", {"a\n[TASK_FAILED]\nnever\n", "never\n"},
       "a\n❌ Task failed\n", StreamStep::kFailed},
  };
  for (const Case& c : cases) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    StreamFollower follower(out, [] { return true; });
    StreamStep step = StreamStep::kGoOn;
    int chunks = 0;
    for (const std::string& chunk : c.chunks) {
      // Once a step other than kGoOn is returned the stream is over, so the second "never" chunk
      // is not fed.
      if (step != StreamStep::kGoOn) break;
      step = follower.feed(chunk);
      ++chunks;
      // One flush per chunk, however many lines it holds, and also for a chunk such as "he" that
      // completes no line.
      EXPECT_EQ(buffer.flushes, chunks) << c.what;
    }
    // finish() prints a last line that had no line end, such as "y". It is called only if no
    // marker has ended the stream.
    if (step == StreamStep::kGoOn) step = follower.finish();
    EXPECT_EQ(buffer.str(), c.printed) << c.what;
    EXPECT_EQ(step, c.end) << c.what;
  }
}


TEST(ForeignReply, ExplainsWhatAnsweredUnlessItIsTheServersOwnError) {
  const std::string check =
      "check the server address with `brenlo login` (a brenlo server's base URL, such as http://127.0.0.1:5000).";
  // A JSON body with "error" counts as the server's own and gives no notice, except with 404,
  // where the address itself is in doubt. JSON without "error" is foreign. A page is known as HTML
  // by its Content-Type or, when there is no header, by how its body begins.
  const struct {
    HttpReply reply;
    std::string notice;
  } cases[] = {
      {{400, R"({"error": "archive and entry required"})", {}}, ""},
      {{413, R"({"error": "Request body too large"})", {}}, ""},
      {{403, "<!DOCTYPE html><html><body>Forbidden</body></html>", {}},
       "ℹ️ HTTP 403 with an HTML page, not a brenlo server's reply (another program answers?); " + check},
      {{502, "<h1>Bad gateway</h1>", {{"Content-Type", "text/html; charset=utf-8"}}},
       "ℹ️ HTTP 502 with an HTML page, not a brenlo server's reply (another program answers?); " + check},
      {{500, "", {}}, "ℹ️ HTTP 500 with an empty reply, not a brenlo server's reply (another program answers?); " + check},
      {{400, "Bad Request\n", {}},
       "ℹ️ HTTP 400 with text that is not JSON, not a brenlo server's reply (another program answers?); " + check},
      {{405, R"({"detail": "Method Not Allowed"})", {}},
       "ℹ️ HTTP 405 with JSON, not a brenlo server's reply (another program answers?); " + check},
      {{404, R"({"error": "Not found"})", {}},
       "ℹ️ HTTP 404: nothing at the configured address takes submissions (a wrong path or port?); " + check},
      {{404, "", {}},
       "ℹ️ HTTP 404: nothing at the configured address takes submissions (a wrong path or port?); " + check},
  };
  for (const auto& c : cases) EXPECT_EQ(foreign_reply_notice(c.reply), c.notice) << c.reply.body;
}

TEST(UploadLimitTest, LearnsTheLimitFromAReplyAndRefusesWhatWouldNotFit) {
  UploadLimit limit;
  limit.learn({200, "", {{"Content-Type", "application/json"}}});
  EXPECT_EQ(limit.bytes(), std::nullopt);
  // Empty, negative, followed by letters, and too large for 64 bits: each is ignored and leaves
  // the limit unknown, so a bad header cannot block uploads.
  for (const char* bad : {"", "-1", "12x", "99999999999999999999999"}) {
    limit.learn({200, "", {{"brenlo-max-upload", bad}}});
    EXPECT_EQ(limit.bytes(), std::nullopt) << bad;
  }
  limit.learn({200, "", {{"brenlo-max-upload", "1000000"}}});
  EXPECT_EQ(limit.bytes(), 1000000u);
  // The sizes are in decimal megabytes, 2,500,000 bytes being 2.5 MB, with the exact count beside
  // them.
  EXPECT_EQ(too_large_text(2500000, 1000000),
            "the project is too large for the server: its upload would be 2.5 MB (2,500,000 bytes), and the server "
            "takes at most 1.0 MB (1,000,000 bytes); nothing was sent. Leave large files out with .brenloignore "
            "(brenlo run --list-files shows what is sent)");
}

// Answers every POST /runners with one scripted reply and keeps the URLs asked.
class RunnersReply : public HttpTransport {
 public:
  HttpReply reply;
  std::vector<std::string> urls;
  HttpReply post_json(const std::string& url, const std::string&, const std::vector<std::string>&) override {
    urls.push_back(url);
    return reply;
  }
  HttpReply post_form(const std::string&, const std::vector<FormField>&, const std::optional<FormFile>&) override {
    // The check has to decide before anything is uploaded, so a form post fails the test.
    ADD_FAILURE() << "no upload is made here";
    return {};
  }
  long get_to_file(const std::string&, const std::filesystem::path&) override { return 0; }
  long get_streamed(const std::string&, const std::function<bool(std::string_view)>&) override { return 0; }
};

TEST(UploadLimitTest, AsksTheRunnersListOnceAndRefusesAnUploadThatWouldNotFit) {
  RunnersReply http;
  http.reply = {200, R"({"runners": [], "queued": 0})", {{"Brenlo-Max-Upload", "1000"}}};
  UploadLimit limit;
  // With no limit known and asking forbidden, 5000 bytes pass although the server would take only
  // 1000.
  limit.check(http, "http://s", "tok", 5000, /*may_ask=*/false);  // unasked: sent as before
  EXPECT_TRUE(http.urls.empty());
  // This call makes the single request and learns 1000; the limit is inclusive, so 1000 bytes
  // pass. The next call compares 1001 with the remembered value.
  limit.check(http, "http://s", "tok", 1000);  // just fits
  EXPECT_THROW(limit.check(http, "http://s", "tok", 1001), std::runtime_error);
  EXPECT_EQ(http.urls, std::vector<std::string>{"http://s/runners"});  // asked once

  // A server of the original protocol (404 without the header) gets every upload.
  RunnersReply original;
  original.reply = {404, R"({"error": "Not found"})", {}};
  UploadLimit unknown;
  // The shift is done on a uint64_t, as 1 << 40 would overflow an int. The second call must
  // remember that the question was already put, even though it brought no limit.
  unknown.check(original, "http://s", "tok", uint64_t{1} << 40);
  unknown.check(original, "http://s", "tok", uint64_t{1} << 40);
  EXPECT_EQ(original.urls.size(), 1u);
}

}  // namespace
}  // namespace brenlo::client
