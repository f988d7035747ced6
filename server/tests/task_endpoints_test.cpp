// The endpoints in process, without sockets: the stores in memory, and the
// same over a temporary directory (each test runs with both), a token check
// that the test decides.
#include "server/endpoints/task_endpoints.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/temp_file.h"
#include "server/content/file_artifact_store.h"
#include "server/content/file_content_store.h"
#include "server/tasks/file_task_store.h"
#include "server/tasks/memory_task_store.h"
#include "common/sha256.h"
#include "common/tests/test_support.h"
#include "common/zip_writer.h"
#include "server/endpoints/content_download_endpoints.h"
#include "server/endpoints/content_submission_endpoints.h"
#include "server/endpoints/life_endpoints.h"
#include "server/http/routes.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;
using server_test::task_id;

// A token check that accepts "tok" (or, with the list malformed, none).
TokenVerdict check_fake(const std::optional<std::string>& token, bool malformed) {
  TokenVerdict verdict;
  if (malformed) {
    // accepted keeps its default on this path, and AMalformedTokenListRefusesAndIsReported relies
    // on that default meaning refusal: even "tok" gets a 403 while the list is malformed.
    verdict.malformed = "❌ the token list is malformed";
  } else {
    // An absent token needs no branch of its own: an empty optional does not compare equal to one
    // holding "tok".
    verdict.accepted = token == std::optional<std::string>("tok");
  }
  return verdict;
}

// A multipart body of text fields and (when `archive` is set) an archive
// part named "p.zip" after them.
StreamedBody form_of(std::vector<std::pair<std::string, std::string>> fields, std::optional<std::string> archive) {
  StreamedBody body;
  body.multipart = true;
  // The lambda copies fields and archive, since it runs long after the parameters of form_of are
  // gone, when an endpoint reads the upload.
  body.parts = [fields, archive](const PartHandler& on_part, const DataHandler& on_data) {
    for (const auto& [name, value] : fields) {
      // Each part is announced before its data, and a handler that returns false ends the walk at
      // once, which the endpoint sees as false from parts.
      if (!on_part(FormPart{name, ""}) || !on_data(value.data(), value.size())) return false;
    }
    // With archive unset no such part is announced at all, which is how the "no archive" and "no
    // file" cases are made; an empty string would still announce one.
    if (archive && (!on_part(FormPart{"archive", "p.zip"}) || !on_data(archive->data(), archive->size()))) return false;
    return true;
  };
  body.data = [](const DataHandler&) { return true; };
  return body;
}

// A multipart body of text fields and a file part `part` holding `data`.
StreamedBody form_with_file(std::vector<std::pair<std::string, std::string>> fields, std::string part,
                            std::string data) {
  StreamedBody body = form_of(std::move(fields), std::nullopt);
  // inner is copied from body.parts before the assignment replaces it. Capturing body by reference
  // instead would make the new function call itself.
  body.parts = [inner = body.parts, part, data](const PartHandler& on_part, const DataHandler& on_data) {
    // The && chain keeps the order of a real form: all text fields first, then the file, and
    // nothing more once a handler has refused.
    return inner(on_part, on_data) && on_part(FormPart{part, "f"}) && on_data(data.data(), data.size());
  };
  return body;
}

// The artifact and content stores a test runs with, and what they share.
struct Stores {
  std::unique_ptr<ArtifactStore> artifacts;
  std::unique_ptr<ContentStore> content;
  // Works on the two stores above, so it is declared after them and destroyed before them.
  std::unique_ptr<ContentTasks> by_content;
};
Stores stores_of(const std::string& kind, const fs::path& task_dir) {
  Stores stores;
  // Any kind other than "files" gets the memory stores, the same rule by which the fixture picks
  // its task store, so the two choices stay in step.
  if (kind == "files") {
    stores.artifacts = std::make_unique<FileArtifactStore>(task_dir);
    stores.content = std::make_unique<FileContentStore>(task_dir / "content");
  } else {
    stores.artifacts = std::make_unique<MemoryArtifactStore>();
    stores.content = std::make_unique<MemoryContentStore>();
  }
  // Built on the heap objects rather than on the members of stores, so returning or moving Stores
  // leaves what it works on at the same address.
  stores.by_content = std::make_unique<ContentTasks>(*stores.artifacts, *stores.content, ServerLimits{});
  return stores;
}

// Runs each test with a fresh set of stores. The parameter, "memory" or "files", picks the kind
// for tasks, artifacts and content together. Tests call the endpoint functions directly through
// call() and check the stores behind them.
class EndpointsTest : public ::testing::TestWithParam<std::string> {
 protected:
  EndpointsTest() {
    // Task 1 is queued before every test and has one line of output but no archive. That is why
    // queued() is 1 where nothing was accepted, why its download is a 404, and why expected
    // streams begin with "first line".
    store_->add_task(server_test::task_record(1));
    store_->append_output(task_id(1), "first line");
  }
  EndpointReply call(EndpointFunction endpoint, EndpointRequest request) { return endpoint(context_, request); }

  // Declared first because the members below are initialised from it in order; being destroyed
  // last, it also outlives the stores that keep files in it.
  TempPath dir_{make_temp_dir()};
  // The uploads' spool; the file stores' directory too.
  fs::path tasks_ = server_test::quiet_settings(dir_.path()).task_dir;
  // The two branches make pointers of unrelated types, so the first is converted to the base
  // pointer by hand; the conditional then has a common type to which the second converts.
  std::unique_ptr<TaskStore> store_ = GetParam() == "files"
                                          ? std::unique_ptr<TaskStore>(std::make_unique<FileTaskStore>(tasks_))
                                          : std::make_unique<MemoryTaskStore>();
  // Read through this at each token check, so a test may set it after context_ has been built.
  bool malformed_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::string> reports_;
  // Outlives the replies, as the service's does.
  Stores stores_ = stores_of(GetParam(), tasks_);
  // Stands last because it is built from the members above. Tests may lower context_.limits before
  // a call; that does not change the limits stores_.by_content was built with in stores_of.
  EndpointContext context_{*store_, *stores_.artifacts, *stores_.content, *stores_.by_content, tasks_,
                           ServerLimits{},
                           [this](const std::optional<std::string>& token) { return check_fake(token, malformed_); },
                           [this](const std::string& line) { reports_.push_back(line); }, &stopping_};
};

// The default content type suits the JSON endpoints. Calls for downloads and streams pass an empty
// one along with an empty body.
EndpointRequest json_request(std::string id, std::string_view body, std::string content_type = "application/json") {
  EndpointRequest request;
  request.id = std::move(id);
  request.body = body;
  request.content_type = std::move(content_type);
  return request;
}

TEST_P(EndpointsTest, JsonEndpointsAnswerAsBefore) {
  struct Case {
    const char* what;
    EndpointFunction endpoint;
    std::string id;
    std::string body;
    std::string content_type;
    int status;
    std::string reply;
  };
  const std::string known = task_id(1);
  const std::string other = task_id(2);
  // The rows share one store and run in order. The first good poll takes task 1, so the later
  // "+json" poll finds an empty queue and still has to answer 200. The line and download rows work
  // on task 1 after it was taken.
  const Case cases[] = {
      {"a poll with a good token", get_task, "", R"({"token": "tok"})", "application/json", 200, ""},
      {"a poll with another token", get_task, "", R"({"token": "bad"})", "application/json", 403,
       "{\"error\":\"Unauthorized\"}\n"},
      {"a poll without a token", get_task, "", "{}", "application/json", 403, "{\"error\":\"Unauthorized\"}\n"},
      {"a poll of bad JSON", get_task, "", R"({"token": "tok")", "application/json", 403,
       "{\"error\":\"Unauthorized\"}\n"},
      {"a poll that is not JSON", get_task, "", R"({"token": "tok"})", "text/plain", 403,
       "{\"error\":\"Unauthorized\"}\n"},
      {"a poll as +json", get_task, "", R"({"token": "tok"})", "application/vnd.x+json; charset=utf-8", 200, ""},
      {"a line", submit_output, known, R"({"line": "x"})", "application/json", 204, ""},
      {"a line of bad JSON", submit_output, known, R"({"line": )", "application/json", 204, ""},
      {"a line for an unknown task", submit_output, other, R"({"line": "x"})", "application/json", 404,
       "{\"error\":\"Unknown task\"}\n"},
      {"an archive not there", download, known, "", "", 404, "{\"error\":\"File not found\"}\n"},
      {"an archive of no task id", download, "../x", "", "", 404, "{\"error\":\"File not found\"}\n"},
      {"an output not there", download_output, known, "", "", 404, "{\"error\":\"Output not found\"}\n"},
      {"an output of no task id", download_output, "x", "", "", 404, "{\"error\":\"Output not found\"}\n"},
  };
  for (const Case& c : cases) {
    EndpointReply reply = call(c.endpoint, json_request(c.id, c.body, c.content_type));
    EXPECT_EQ(reply.status, c.status) << c.what;
    // An empty reply in the table means the body is not compared: a poll that hands out a task
    // answers with the whole task, and for a 204 only the missing content type is checked below.
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply) << c.what;
    }
    if (c.status == 204) {
      EXPECT_TRUE(reply.content_type.empty()) << c.what;
    }
  }
  // Refused tokens and bad JSON are the caller's affair and leave no report; a malformed token
  // list is what does, as AMalformedTokenListRefusesAndIsReported shows.
  EXPECT_TRUE(reports_.empty());
}

TEST_P(EndpointsTest, APollTakesTheTaskAndSaysHowLongItWaited) {
  EndpointRequest request = json_request("", R"({"token": "tok"})");
  request.prefer = "wait=0";
  EndpointReply reply = call(get_task, request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body)["task"]["id"], task_id(1));
  ASSERT_EQ(reply.headers.size(), 1u);
  // The wait that was granted is echoed back, here the 0 that was asked for, and it is the only
  // header of the reply.
  EXPECT_EQ(reply.headers[0], std::make_pair(std::string("Preference-Applied"), std::string("wait=0")));
  // The fixture queued a single task and the poll above took it, so a further poll has nothing to
  // hand out and says so with null rather than with an error.
  EXPECT_EQ(call(get_task, json_request("", R"({"token": "tok"})")).body, "{\"task\":null}\n");
}

TEST_P(EndpointsTest, AMalformedTokenListRefusesAndIsReported) {
  malformed_ = true;
  EXPECT_EQ(call(get_task, json_request("", R"({"token": "tok"})")).status, 403);
  EXPECT_EQ(reports_, std::vector<std::string>{"❌ the token list is malformed"});
}

TEST_P(EndpointsTest, SubmitAnswersByFormAndTokenAndQueuesOnlyAGoodOne) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> archive;
    int status;
    std::string reply;
  };
  // The last row holds 65 fields and no token, yet expects 413 and not 403: the count of fields is
  // refused before the lack of a token is looked at.
  const Case cases[] = {
      {"a refused token", {{"token", "bad"}, {"entry", "main.py"}}, "PK", 403, "{\"error\":\"Unauthorized\"}\n"},
      {"no token", {{"entry", "main.py"}}, "PK", 403, "{\"error\":\"Unauthorized\"}\n"},
      {"no archive", {{"token", "tok"}, {"entry", "main.py"}}, std::nullopt, 400,
       "{\"error\":\"archive and entry required\"}\n"},
      {"no entry", {{"token", "tok"}}, "PK", 400, "{\"error\":\"archive and entry required\"}\n"},
      {"too many fields", std::vector<std::pair<std::string, std::string>>(65, {"x", "y"}), "PK", 413,
       "{\"error\":\"Too many form fields\"}\n"},
  };
  for (const Case& c : cases) {
    EndpointRequest request;
    request.upload = form_of(c.fields, c.archive);
    EndpointReply reply = call(submit, request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.reply) << c.what;
  }
  // Only the fixture's own task is queued, so none of the refused forms left one behind.
  EXPECT_EQ(store_->queued(), 1u);
  // Nothing of a refused archive was kept.
  for (const auto& item : fs::directory_iterator(dir_.path() / "tasks")) {
    EXPECT_NE(item.path().extension(), ".zip") << item.path();
  }

  EndpointRequest good;
  good.upload = form_of({{"token", "tok"}, {"entry", "main.py"}, {"gpu", "all"}}, "PK");
  EndpointReply reply = call(submit, good);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The conversion to string throws if task_id is missing or not a string, which fails the test
  // here.
  const std::string id = Json::parse(reply.body)["task_id"];
  EXPECT_EQ(store_->queued(), 2u);
  // The archive was put into the artifact store before the task was added.
  EndpointReply download_reply = call(download, json_request(id, "", ""));
  ASSERT_EQ(download_reply.status, 200);
  ASSERT_TRUE(download_reply.file);
  // Asking for 100 bytes of a two-byte archive yields just the two, so the comparison covers the
  // whole file.
  EXPECT_EQ(download_reply.file->read(0, 100), "PK");
}

TEST_P(EndpointsTest, ASubmissionsNeedsAreCheckedAndNoValueIsEverInTheReply) {
  const std::string secret = "s3cret";
  // Each row breaks one rule: text that is not JSON, an argument that is not a string, a label
  // with a space, an environment that is not an object, a variable name starting with a digit, a
  // value with a line break, a name that may not be set, a limit of zero, and a limit with a unit.
  const std::pair<std::string, std::string> bad[] = {
      {"arguments", "not json"},
      {"arguments", R"([1])"},
      {"labels", R"(["g pu"])"},
      {"environment", R"(["A"])"},
      {"environment", R"({"1A": "s3cret"})"},
      {"environment", R"({"A": "s3cret\nB=1"})"},
      {"environment", R"({"PYTHONUTF8": "s3cret"})"},
      {"time_limit", "0"},
      {"time_limit", "2h"},
  };
  for (const auto& field : bad) {
    EndpointRequest request;
    request.upload = form_of({{"token", "tok"}, {"entry", "main.py"}, field}, "PK");
    EndpointReply reply = call(submit, request);
    EXPECT_EQ(reply.status, 400) << field.first << " " << field.second;
    // The environment rows carrying the secret are the ones this bites on: the refusal may say
    // what is wrong but must not quote the value.
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << reply.body;
  }
  EXPECT_EQ(store_->queued(), 1u);
  // Set only after the loop, so that the rows above are refused for their form and not for a
  // ceiling. The 7200 seconds sent next exceed 3600, and the message must give that ceiling as
  // "1h".
  context_.limits.max_task_seconds = 3600;
  EndpointRequest above;
  above.upload = form_of({{"token", "tok"}, {"entry", "main.py"}, {"time_limit", "7200"}}, "PK");
  EndpointReply refused = call(submit, above);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("ceiling of 1h"), std::string::npos) << refused.body;
}

TEST_P(EndpointsTest, ATaskWithNeedsGoesOnlyToARunnerThatUnderstandsThemAndHasItsLabels) {
  EndpointRequest first = json_request("", R"({"token": "tok"})");
  first.remote = "10.0.0.7";
  call(get_task, first);  // task 1, plain, taken
  EndpointRequest request;
  request.upload = form_of({{"token", "tok"},
                            {"entry", "main.py"},
                            {"labels", R"(["gpu"])"},
                            {"arguments", R"(["--epochs", "3"])"},
                            {"environment", R"({"API_KEY": "s3cret"})"}},
                           "PK");
  ASSERT_EQ(call(submit, request).status, 200);
  // A fragment without braces, to be spliced into the poll bodies below after their labels and
  // closed there with "}".
  const char* understands = R"("understands": ["labels", "arguments", "environment", "time_limit"])";
  // The one poll that gets the task comes last. A successful poll takes it from the queue, so any
  // row after it would get null for the wrong reason. Having more labels than the task asks for,
  // here "a100", does no harm.
  const std::pair<std::string, bool> polls[] = {
      {R"({"token": "tok"})", false},                                                      // an original runner
      {std::string(R"({"token": "tok", "labels": ["gpu"]})"), false},                    // says it has, not that it understands
      {std::string(R"({"token": "tok", "labels": ["cpu"], )") + understands + "}", false},  // another label
      {std::string(R"({"token": "tok", "name": "gpu-box", "labels": ["a100", "gpu"], )") + understands + "}", true},
  };
  for (const auto& [body, gets] : polls) {
    EndpointRequest poll = json_request("", body);
    poll.remote = "10.0.0.7";
    EndpointReply reply = call(get_task, poll);
    // Having no suitable task is not an error: the reply is 200 with a null task, and the next
    // line tells the two apart.
    ASSERT_EQ(reply.status, 200);
    const Json task = Json::parse(reply.body)["task"];
    EXPECT_EQ(!task.is_null(), gets) << body;
    if (gets) {
      // The task's runner is known by its name, never its address.
      EXPECT_EQ(store_->life(task["id"].get<std::string>())->runner, "gpu-box");
      // The runner gets the environment value in full, since it needs it to run the task; the rule
      // of silence tested above is about replies to submissions.
      EXPECT_EQ(task["environment"], Json::parse(R"({"API_KEY": "s3cret"})"));
      EXPECT_EQ(task["arguments"], Json::parse(R"(["--epochs", "3"])"));
      EXPECT_EQ(task["labels"], Json::parse(R"(["gpu"])"));
    }
  }
  EndpointReply listed = call(runners, json_request("", R"({"token": "tok"})"));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Brenlo-Max-Upload", std::to_string(ServerLimits{}.upload_body_bytes)}}));
  const Json body = Json::parse(listed.body);
  std::vector<std::string> names;
  for (const Json& r : body["runners"]) names.push_back(r["name"]);
  // The unnamed polls came from one address: one runner, under a placeholder; the named one apart.
  // Task 1, taken by the first poll of an unnamed runner, has its placeholder.
  EXPECT_EQ(store_->life(task_id(1))->runner, names.size() == 2 ? names[1] : "?");
  // Must be an ASSERT: the lines below index names[0] and names[1], which would be out of range if
  // the count were wrong.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "gpu-box");
  EXPECT_TRUE(names[1].starts_with("runner-")) << names[1];
  // Every poll carried a token, and none may show up in the list. Searching for "tok" also catches
  // a field called "token".
  EXPECT_EQ(listed.body.find("tok"), std::string::npos);
  EXPECT_EQ(call(runners, json_request("", R"({"token": "bad"})")).status, 403);
}

TEST_P(EndpointsTest, AnOutputArchiveIsKeptOnlyForAKnownTaskAndDownloadedAgain) {
  struct Case {
    const char* what;
    std::string id;
    std::optional<std::string> archive;
    int status;
    std::string reply;
  };
  // None of these forms carries a token and the last is accepted all the same: what is checked
  // here is the file and the task. "x" does not have the form of a task id and is answered like an
  // unknown task.
  const Case cases[] = {
      {"no file", task_id(1), std::nullopt, 400, "{\"error\":\"No file uploaded\"}\n"},
      {"no task id", "x", "PK", 404, "{\"error\":\"Unknown task\"}\n"},
      {"a known task", task_id(1), "PK!", 204, ""},
  };
  for (const Case& c : cases) {
    EndpointRequest request;
    request.id = c.id;
    request.upload = form_of({}, c.archive);
    EndpointReply reply = call(submit_output_zip, request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.reply) << c.what;
  }
  EndpointReply reply = call(download_output, json_request(task_id(1), "", ""));
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.file);
  EXPECT_EQ(reply.file->read(0, 100), "PK!");
  EXPECT_EQ(reply.content_type, "application/zip");
  // The offered name is fixed; it is not the "p.zip" under which form_of sent the archive.
  EXPECT_EQ(reply.headers[0].second, "attachment; filename=\"output.zip\"");
}

TEST_P(EndpointsTest, AStreamGivesTheOutputUpToItsMarkerAndEndsAtOnceForAnUnknownTask) {
  store_->append_output(task_id(1), "[TASK_DONE]");
  EndpointReply reply = call(stream, json_request(task_id(1), "", ""));
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  ASSERT_TRUE(reply.chunks);
  Chunk chunk = reply.chunks();
  // Each stored line gets its line break when it is streamed, and the marker itself is sent before
  // the stream ends.
  EXPECT_EQ(chunk.text, "first line\n[TASK_DONE]\n");
  EXPECT_EQ(chunk.then, Chunk::Then::kEnd);

  Chunk unknown = call(stream, json_request(task_id(2), "", "")).chunks();
  // An unknown task gives an empty stream that ends normally, not an abort, so the reader has no
  // cause to wait or to try again.
  EXPECT_EQ(unknown.text, "");
  EXPECT_EQ(unknown.then, Chunk::Then::kEnd);

  store_->add_task(server_test::task_record(3));
  // Task 3 has neither output nor marker, so its stream would otherwise stay open. While the
  // service stops it is aborted rather than ended, and the reader can tell a cut stream from a
  // finished one.
  stopping_ = true;
  EXPECT_EQ(call(stream, json_request(task_id(3), "", "")).chunks().then, Chunk::Then::kAbort);
}

// A line post with its Brenlo-Line-Seq header (or an unusable one).
EndpointRequest line_post(const std::string& id, std::string_view body, std::optional<std::string> seq) {
  EndpointRequest request = json_request(id, body);
  request.line_seq = std::move(seq);
  return request;
}

TEST_P(EndpointsTest, ALinePostWithItsSequenceSkipsWhatWasStoredAndIsAnswered204) {
  // "first line" is the runner's line 0.
  const struct {
    std::string body;
    std::optional<std::string> seq;
  } posts[] = {
      {R"({"line": "first line\nsecond"})", "0"},
      {R"({"line": "second"})", "1"},
      {R"({"line": "third"})", "2"},
      {R"({"line": "third again"})", "x2"},  // not a count: stored as without the header
      {R"({"line": "[TASK_DONE]"})", std::nullopt},
  };
  for (const auto& post : posts) {
    EndpointReply reply = call(submit_output, line_post(task_id(1), post.body, post.seq));
    EXPECT_EQ(reply.status, 204) << post.body;
  }
  Chunk chunk = call(stream, json_request(task_id(1), "", "")).chunks();
  // The statuses cannot show a skipped line, as repeats get 204 too; that "second" stands here
  // once is what proves it.
  EXPECT_EQ(chunk.text, "first line\nsecond\nthird\nthird again\n[TASK_DONE]\n");
  EXPECT_EQ(call(submit_output, line_post(task_id(7), R"({"line": "x"})", "0")).status, 404);
}

TEST_P(EndpointsTest, TheRequestsOfARunnerWhoseHandOutPassedToAnotherAreRefused) {
  // Serves as the body of polls, heartbeats and give_back alike. Naming "handout" under
  // understands is what makes a poll's reply include the value that the later requests send back.
  const std::string token = R"({"token": "tok", "understands": ["handout"]})";
  auto poll = [&] { return Json::parse(call(get_task, json_request("", token)).body)["task"]; };
  // Sends a request for task 1 under a given hand-out, or under none when handout is empty, and
  // returns just the status.
  auto from = [&](EndpointFunction endpoint, std::string_view body, std::optional<std::string> handout) {
    EndpointRequest request = json_request(task_id(1), body);
    request.handout = std::move(handout);
    return call(endpoint, std::move(request)).status;
  };
  const Json first = poll();
  ASSERT_TRUE(first["handout"].is_string());
  const std::string old = first["handout"];
  // Not fetched in time: queued again and handed to a second runner.
  ASSERT_EQ(store_->requeue_unfetched(std::chrono::milliseconds(0)), std::vector<std::string>{task_id(1)});
  // The requeue above allowed 0 ms for fetching, so the first hand-out was late at once. This poll
  // gets the same task under a new hand-out value, and from here on the old one no longer counts.
  const Json second = poll();
  ASSERT_EQ(second["id"], task_id(1));
  const std::string current = second["handout"];
  EXPECT_NE(current, old);
  // The first runner's fetch, lines and heartbeats are refused as for an unknown task...
  EXPECT_EQ(from(download, "", old), 404);
  EXPECT_EQ(from(submit_output, R"({"line": "from the first"})", old), 404);
  EXPECT_EQ(from(heartbeat, token, old), 404);
  EXPECT_EQ(from(give_back, token, old), 404);  // nor does it give back what the second holds
  // ... the second's are taken, and so are those that name none (the original protocol).
  EXPECT_EQ(from(submit_output, R"({"line": "from the second"})", current), 204);
  EXPECT_EQ(from(heartbeat, token, current), 200);
  EXPECT_EQ(from(submit_output, R"({"line": "unnamed"})", std::nullopt), 204);
  Chunk chunk = call(stream, json_request(task_id(1), "", "")).chunks();
  // "from the first" is missing, so the refused post was not only answered with 404 but also left
  // nothing in the output.
  EXPECT_EQ(chunk.text, "first line\nfrom the second\nunnamed\n");
}

TEST_P(EndpointsTest, TheHandOutsTokenGoesOnlyToARunnerThatSendsItBack) {
  // A second task is needed because each of the two polls below takes one; otherwise the second
  // would get null and prove nothing.
  store_->add_task(server_test::task_record(2));
  const Json plain = Json::parse(call(get_task, json_request("", R"({"token": "tok"})")).body)["task"];
  EXPECT_FALSE(plain.contains("handout")) << plain.dump();
  const Json named =
      Json::parse(call(get_task, json_request("", R"({"token": "tok", "understands": ["handout"]})")).body)["task"];
  // value() with a null default makes a missing key fail the check with the dumped task in the
  // message, rather than throw.
  EXPECT_TRUE(named.value("handout", Json()).is_string()) << named.dump();
}

TEST_P(EndpointsTest, AStreamStartsAtTheLineItAsksFor) {
  store_->append_output(task_id(1), "second\nthird");
  auto from = [&](std::optional<std::string> n) {
    EndpointRequest request = json_request(task_id(1), "", "");
    request.from = std::move(n);
    return call(stream, std::move(request));
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EndpointReply plain = from(std::nullopt);
  EXPECT_EQ(plain.headers, Headers{});
  EXPECT_EQ(plain.chunks().text, "first line\nsecond\nthird\n");
  EndpointReply garbage = from("-1");
  EXPECT_EQ(garbage.headers, Headers{});
  EXPECT_EQ(garbage.chunks().text, "first line\nsecond\nthird\n");

  EndpointReply one = from("1");
  EXPECT_EQ(one.headers, (Headers{{"Brenlo-Stream-From", "1"}}));
  EXPECT_EQ(one.chunks().text, "second\nthird\n");

  // Beyond the end: nothing until the line it asked for comes.
  EndpointReply five = from("5");
  EXPECT_EQ(five.headers, (Headers{{"Brenlo-Stream-From", "5"}}));
  Chunk waiting = five.chunks();
  EXPECT_EQ(waiting.text, "");
  EXPECT_EQ(waiting.then, Chunk::Then::kMore);
  store_->append_output(task_id(1), "3\n4\n5");
  // The three new lines take the numbers 3, 4 and 5. The same reply, asked again, passes over the
  // first two and gives only the line it was waiting for.
  EXPECT_EQ(five.chunks().text, "5\n");
  store_->append_output(task_id(1), "[TASK_DONE]");
  Chunk last = five.chunks();
  EXPECT_EQ(last.text, "[TASK_DONE]\n");
  EXPECT_EQ(last.then, Chunk::Then::kEnd);

  // A finished stream asked for from its end ends at once.
  Chunk end = from("7").chunks();
  EXPECT_EQ(end.text, "");
  EXPECT_EQ(end.then, Chunk::Then::kEnd);
}

TEST_P(EndpointsTest, SubmissionsByContentCheckTheTokenFirstAndKeepToTheirLimits) {
  // Lowered before any call, so that a manifest of two members or of a little over 4096 bytes is
  // already too large.
  context_.limits.manifest_members = 1;
  context_.limits.manifest_bytes = 4096;
  // Has the form of a SHA-256 in hex, which is enough for a valid manifest, but no content was
  // stored under it; the last part of the test depends on that.
  const std::string digest(64, 'a');
  auto member = [&](const std::string& name) {
    return "{\"name\": \"" + name + "\", \"sha256\": \"" + digest + "\", \"size\": 1, \"time\": 0, \"mode\": 420}";
  };
  const std::string one = "{\"members\": [" + member("main.py") + "]}";
  const std::string two = "{\"members\": [" + member("a") + ", " + member("b") + "]}";
  struct Case {
    const char* what;
    EndpointFunction endpoint;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string part;
    std::string data;
    int status;
    std::string error;
  };
  // Rows with a missing part send their data under another part's name, so the name decides and
  // not the bytes. The "too large" row pads a valid one-member manifest with 5000 spaces: it would
  // parse and keeps to the member limit, so only its length can be the reason for the 413.
  const Case cases[] = {
      {"a refused token", &submit_manifest, {{"token", "bad"}, {"entry", "main.py"}}, "manifest", one, 403,
       "Unauthorized"},
      {"no token", &submit_content, {}, "archive", "PK", 403, "Unauthorized"},
      {"no manifest", &submit_manifest, {{"token", "tok"}, {"entry", "main.py"}}, "archive", one, 400,
       "manifest and entry required"},
      {"no entry", &submit_manifest, {{"token", "tok"}}, "manifest", one, 400, "manifest and entry required"},
      {"too many members", &submit_manifest, {{"token", "tok"}, {"entry", "main.py"}}, "manifest", two, 413,
       "Manifest holds too many members"},
      {"too large", &submit_manifest, {{"token", "tok"}, {"entry", "main.py"}}, "manifest", one + std::string(5000, ' '),
       413, "Manifest too large"},
      {"no content archive", &submit_content, {{"token", "tok"}}, "manifest", "PK", 400, "archive required"},
      {"content that is no archive", &submit_content, {{"token", "tok"}}, "archive", "PK", 400,
       "Content upload is not a valid ZIP archive"},
  };
  for (const Case& c : cases) {
    EndpointRequest request;
    request.upload = form_with_file(c.fields, c.part, c.data);
    EndpointReply reply = c.endpoint(context_, request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(Json::parse(reply.body).value("error", ""), c.error) << c.what;
  }
  EXPECT_EQ(store_->queued(), 1u);

  EndpointRequest lacking;
  lacking.upload = form_with_file({{"token", "tok"}, {"entry", "main.py"}}, "manifest", one);
  EndpointReply reply = call(submit_manifest, lacking);
  ASSERT_EQ(reply.status, 200);
  // Lacking content is not an error: the reply is 200 and lists the digests to send, and no task
  // is queued until the manifest is sent again with its content in place.
  EXPECT_EQ(Json::parse(reply.body)["missing"], Json::array({digest}));
  EXPECT_EQ(store_->queued(), 1u);
}

// The whole body of a chunked reply; `ended` tells whether it ended well.
std::string chunked_body(EndpointReply& reply, bool& ended) {
  std::string body;
  // The loop asks again at once on kMore and does not wait, so it suits replies that reach their
  // end by themselves, not the stream of an unfinished task.
  for (;;) {
    Chunk chunk = reply.chunks();
    body += chunk.text;
    if (chunk.then != Chunk::Then::kMore) {
      // An aborted reply leaves the loop too, but with ended false; the body then holds only what
      // came before the cut.
      ended = chunk.then == Chunk::Then::kEnd;
      return body;
    }
  }
}

// The bytes of a file body.
std::string file_body(const EndpointReply& reply) {
  std::string text;
  for (uint64_t at = 0; reply.file && at < reply.file->size();) {
    // A read may return less than was asked for, so the position moves on by the size of the piece
    // and not by the size requested.
    std::string_view piece = reply.file->read(at, static_cast<size_t>(reply.file->size() - at));
    // An empty piece before the end would otherwise repeat forever; the text then comes back short
    // and the caller's comparison fails.
    if (piece.empty()) break;
    text.append(piece);
    at += piece.size();
  }
  return text;
}

TEST_P(EndpointsTest, ATaskSentByContentIsFetchedPieceByPieceOrWholeAndNamesItsWorkGroup) {
  // The second file is 307203 bytes long and the first only a few, so the pieces fetched below are
  // of very different sizes.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"main.py", "print('hi')\n"}, {"data/big.txt", std::string(300 * 1024, 'x') + "end"}};
  Json members = Json::array();
  for (const auto& [name, contents] : files)
    members.push_back({{"name", name}, {"sha256", sha256_hex(contents)}, {"size", contents.size()},
                       {"time", 0x5a210000}, {"mode", 420}});
  const std::string manifest = Json{{"members", members}}.dump();
  // Called twice with the same manifest: the first reply lists what is missing, and the second,
  // once the content is stored, gives the task id.
  auto submit_the_manifest = [&] {
    EndpointRequest request;
    request.upload = form_with_file({{"token", "tok"}, {"entry", "main.py"}}, "manifest", manifest);
    return call(submit_manifest, std::move(request));
  };
  EndpointReply reply = submit_the_manifest();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["missing"].size(), 2u);

  const fs::path archive = dir_.path() / "content.zip";
  {
    ZipWriter zip(archive, 1);
    for (const auto& [name, contents] : files) {
      // Named by the length of the member's name, "source-7" and "source-12", which keeps the two
      // apart and avoids the slash in "data/big.txt". Another file would need a name of a
      // different length.
      const fs::path source = dir_.path() / ("source-" + std::to_string(name.size()));
      test_support::write_file(source, contents);
      // In the content archive an entry is named by the digest of its data, not by its path; the
      // paths are known from the manifest alone.
      zip.add_file(source, sha256_hex(contents));
    }
    // Closed before the archive is read back below, as a ZIP file is complete only once its
    // directory has been written at the end.
    zip.close();
  }
  EndpointRequest content;
  content.upload = form_with_file({{"token", "tok"}}, "archive", test_support::read_file(archive));
  reply = call(submit_content, std::move(content));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"stored\":2}\n");

  reply = submit_the_manifest();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = Json::parse(reply.body)["task_id"];
  EXPECT_FALSE(context_.artifacts.has_archive(id));  // written when first wanted

  // Handed out after the task queued before it, with its member list.
  const std::string poll = R"({"token": "tok"})";
  Json first = Json::parse(call(get_task, json_request("", poll)).body)["task"];
  EXPECT_EQ(first["id"], task_id(1));
  // Task 1 did not come by manifest, so its hand-out offers no member list; the checks at the end
  // of the test ask for one anyway and get 404.
  EXPECT_FALSE(first.contains("members"));
  Json task = Json::parse(call(get_task, json_request("", poll)).body)["task"];
  ASSERT_EQ(task["id"], id);
  EXPECT_EQ(task["members"], "/download_members/" + id);
  const std::string group = task.value("work_group", "");
  EXPECT_EQ(group.size(), 32u);

  reply = call(download_members, json_request(id, "", ""));
  ASSERT_EQ(reply.status, 200);
  std::string error;
  std::optional<MemberList> list = parse_member_list(std::string_view(file_body(reply)), 100, error);
  ASSERT_TRUE(list) << error;
  ASSERT_EQ(list->members.size(), 2u);

  // The members' data from the stored content, then from the archive once
  // it is written: the same bytes, at the list's offsets.
  const std::string both = R"({"members": [0, 1]})";
  // No archive exists yet, so this reply has to be made from the stored content.
  reply = call(download_content, json_request(id, both));
  bool ended = false;
  const std::string data = chunked_body(reply, ended);
  EXPECT_TRUE(ended);
  // This download is what writes the archive, as the has_archive check below shows against the one
  // made after submission. The order matters: fetching it earlier would leave the first
  // download_content call with an archive to read from.
  reply = call(download, json_request(id, "", ""));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string written = file_body(reply);
  EXPECT_TRUE(context_.artifacts.has_archive(id));
  std::string sliced;
  // Cuts each member's compressed bytes out of the archive at the offset in the list. Joined in
  // list order they must equal the data sent piece by piece before the archive existed.
  for (const ArchiveMember& m : list->members)
    sliced += written.substr(static_cast<size_t>(m.offset), static_cast<size_t>(m.compressed));
  // Compared inside EXPECT_TRUE, so a failure does not print the compressed bytes.
  EXPECT_TRUE(sliced == data);
  reply = call(download_content, json_request(id, both));
  EXPECT_TRUE(chunked_body(reply, ended) == data);
  EXPECT_TRUE(ended);

  // Asking wrongly, or for a task sent whole.
  reply = call(download_content, json_request(id, R"({"members": [1, 0]})"));
  // Both numbers are valid members; it is their falling order that is refused.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(call(download_members, json_request(task_id(1), "", "")).status, 404);
  EXPECT_EQ(call(download_content, json_request(task_id(1), both)).status, 404);
}

// What the endpoints of tasks sent by content share belongs to one
// service: another service (another ContentTasks) draws another work-group
// key; and a few member lists stay at hand, so that runners fetching two
// tasks at once are served from memory alike.
TEST_P(EndpointsTest, WhatTheContentEndpointsShareIsTheServicesOwnAndKeepsAFewLists) {
  MemberList list;
  list.members.push_back({ManifestMember{"a.py", std::string(64, 'a'), 1, 0x5a210000, 0644}, 3, 7, 30});
  // The lists go straight into the artifact store under the same space; no task with these ids has
  // to be queued.
  for (int n : {21, 22}) context_.artifacts.put_member_list(task_id(n), "space", list);
  // Shares both stores with the fixture's own, so any difference between the two below comes from
  // what each keeps for itself.
  ContentTasks other(context_.artifacts, context_.content, ServerLimits{});
  const std::string group = context_.by_content.work_group(task_id(21));
  EXPECT_EQ(group.size(), 32u);
  EXPECT_EQ(context_.by_content.work_group(task_id(22)), group);  // one space, one group
  EXPECT_NE(other.work_group(task_id(21)), group);

  // These two reads bring the lists into memory. Without them the removal that follows would leave
  // nothing to find.
  ASSERT_TRUE(context_.by_content.member_list(task_id(21)));
  ASSERT_TRUE(context_.by_content.member_list(task_id(22)));
  for (int n : {21, 22}) context_.artifacts.remove_member_list(task_id(n));
  EXPECT_TRUE(context_.by_content.member_list(task_id(21)));
  EXPECT_TRUE(context_.by_content.member_list(task_id(22)));
  // It had not read this list before the removal, so it has to go to the store, where the list is
  // gone.
  EXPECT_FALSE(other.member_list(task_id(21)));
  // Bounded: the oldest goes once more are read.
  for (int n = 30; n < 30 + static_cast<int>(ContentTasks::kKeptLists); ++n) {
    context_.artifacts.put_member_list(task_id(n), "space", list);
    ASSERT_TRUE(context_.by_content.member_list(task_id(n)));
  }
  // As many other lists as are kept have been read since, which pushed this one out, and the store
  // no longer has it to read again. The ids from 30 up must stay clear of 21 and 22 for this to
  // hold.
  EXPECT_FALSE(context_.by_content.member_list(task_id(21)));
}

// Each string both selects the stores and ends the test's name. The fixture compares it with
// "files", so a misspelt value would quietly run the memory stores a second time.
INSTANTIATE_TEST_SUITE_P(Stores, EndpointsTest, ::testing::Values("memory", "files"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace brenlo::server
