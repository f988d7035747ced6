// Stand-ins for the network and for Docker in the runner's unit tests: a
// transport that records every request and answers from a list of canned
// replies, and a launcher whose programs print scripted output and exit
// with a scripted status. The transport may be used from one thread at a
// time; a fake program's output is read on the relay's reader thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/http_transport.h"
#include "common/task_record.h"
#include "runner/process.h"

namespace brenlo::test_support {

using runner::Process;
using runner::ProcessLauncher;

// A task of one file, main.py printing 1, packed as `dir`/project.zip.
TaskRecord one_file_task(const std::filesystem::path& dir, const std::string& entry = "main.py");

struct FakeRequest {
  std::string method{};  // "POST" or "GET"
  std::string url{};
  std::string body{};    // a JSON post's body
  std::vector<std::string> headers{};
  std::vector<std::string> members{};  // a form post's zip file: its member names
  std::filesystem::path file{};        // a form post's file
  long status = 0;                     // the reply's; 0 when the request failed
};

// How the fake server answers requests whose URL contains `url_part`.
struct CannedReply {
  std::string url_part{};
  long status = 200;
  std::string body{};  // also what get_to_file writes
  std::vector<HttpHeader> headers{};
  bool fails = false;  // throws HttpError("connection refused") instead
  int times = 0;       // answers only this many requests (0: all of them)
  int used = 0;        // requests answered so far
};

class FakeTransport : public HttpTransport {
 public:
  // The first reply whose `url_part` matches and whose `times` are not
  // used up answers; no match: 204.
  std::vector<CannedReply> replies{};
  std::vector<FakeRequest> requests{};

  HttpReply post_json(const std::string& url, const std::string& json_body,
                      const std::vector<std::string>& headers = {}) override;
  HttpReply post_form(const std::string& url, const std::vector<FormField>& fields,
                      const std::optional<FormFile>& file) override;
  long get_to_file(const std::string& url, const std::filesystem::path& target) override;
  long get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data) override;

  // What reached the server, in order: each output line ("line" of a
  // /submit_output post the server took in, not one that failed or was
  // answered 5xx, 408 or 429; lines of a batch one by one) and each output
  // archive as "<zip a,b>".
  std::vector<std::string> sent() const;

  // The Brenlo-Line-Seq of each /submit_output post the server took in,
  // with its lines: checks that each names the lines posted before it.
  // Empty when they all agree, else what is wrong.
  std::string seq_problems() const;

 private:
  const CannedReply& reply_for(const std::string& url);
};

// What a fake program does.
struct ProcessScript {
  std::vector<std::string> output{};  // printed in these chunks, then its output ends
  int exit_status = 0;
  bool start_fails = false;        // start() throws std::runtime_error
  bool interrupted_after = false;  // reading throws Cancelled after `output`
  // Files the program creates in the work directory ("-v dir:/workspace").
  std::vector<std::string> creates{};
  // After `output`, reading waits until the reader's wake-up descriptor is
  // readable, as for a program that runs until it is stopped.
  bool runs_until_stopped = false;
  bool stop_fails = false;  // stop() reports that it had to kill
};

class FakeLauncher : public ProcessLauncher {
 public:
  explicit FakeLauncher(ProcessScript script, std::map<std::string, ProcessScript> commands = {})
      : script_(std::move(script)), commands_(std::move(commands)) {}

  std::unique_ptr<Process> start(const std::vector<std::string>& argv) override;

  std::vector<std::vector<std::string>> started{};  // argv of every start
  bool destroyed_running = false;  // a program was let go of before it exited
  int stops = 0;                   // calls of stop() on a running program

  // The work directory of the last `docker run`, from its "-v
  // dir:/workspace".
  std::filesystem::path work_dir() const;

 private:
  ProcessScript script_{};
  // Scripts of other docker commands, by their first argument ("ps"); in
  // their output "{workdir}" stands for work_dir().
  std::map<std::string, ProcessScript> commands_{};
};

}  // namespace brenlo::test_support
