/*
 * Stands in for the network and for docker in tests, with answers scripted in advance and calls
 * recorded for later checks. A transport call logs its request first, then takes a canned reply
 * and either throws or returns it; sent() and seq_problems() afterwards read that log to judge
 * what the caller posted. The launcher likewise logs each argv before it acts, and work_dir()
 * reads the mounted directory back out of that log. The processes it hands out replay a script and
 * report through references into the launcher, so the launcher must outlive them.
 */
#include "runner/tests/fakes.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/json_file.h"
#include "common/protocol.h"
#include "common/zip_writer.h"
#include "common/tests/test_support.h"
#include "common/cancellation.h"

namespace brenlo::test_support {

// The entry is stored as given and not checked against the archive, which holds only main.py, so a
// caller can also build a task whose entry is absent.
TaskRecord one_file_task(const std::filesystem::path& dir, const std::string& entry) {
  TaskRecord task;
  task.id = "t1";
  task.entry = entry;
  task.archive_file = dir / "project.zip";
  write_file(dir / "main.py", "print(1)");
  ZipWriter zip(task.archive_file);
  zip.add_file(dir / "main.py", "main.py");
  zip.close();
  return task;
}

namespace fs = std::filesystem;

// The first reply in list order that matches and is not used up wins, so a limited reply placed
// before an unlimited one gives a sequence: with times 2 and then times 0, the first two calls get
// the former and later ones the latter. A URL that nothing matches gets an empty 204.
const CannedReply& FakeTransport::reply_for(const std::string& url) {
  static const CannedReply kNoContent{"", 204, "", {}, false};
  for (CannedReply& r : replies) {
    if (url.find(r.url_part) == std::string::npos || (r.times > 0 && r.used == r.times)) continue;
    ++r.used;
    return r;
  }
  return kNoContent;
}

HttpReply FakeTransport::post_json(const std::string& url, const std::string& json_body,
                                   const std::vector<std::string>& headers) {
  requests.push_back({"POST", url, json_body, headers, {}, {}});
  const CannedReply& r = reply_for(url);
  // Thrown before the status is stored, so the logged request keeps its initial status.
  if (r.fails) throw HttpError("connection refused");
  requests.back().status = r.status;
  return HttpReply{r.status, r.body, r.headers};
}

HttpReply FakeTransport::post_form(const std::string& url, const std::vector<FormField>&,
                                   const std::optional<FormFile>& file) {
  FakeRequest request{"POST", url, "", {}, {}, {}};
  if (file) {
    request.file = file->path;
    // The member names are read during the call, so the log stays usable if the caller deletes the
    // zip afterwards.
    request.members = zip_member_names(file->path);
  }
  requests.push_back(request);
  const CannedReply& r = reply_for(url);
  if (r.fails) throw HttpError("connection refused");
  requests.back().status = r.status;
  return HttpReply{r.status, r.body, {}};
}

long FakeTransport::get_to_file(const std::string& url, const fs::path& target) {
  requests.push_back({"GET", url, "", {}, {}, {}});
  const CannedReply& r = reply_for(url);
  if (r.fails) throw HttpError("connection refused");
  // The body is written whatever the status is, so an error reply also leaves a file; a failing
  // reply throws earlier and leaves the target untouched.
  write_file(target, r.body);
  return r.status;
}

long FakeTransport::get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data) {
  requests.push_back({"GET", url, "", {}, {}, {}});
  const CannedReply& r = reply_for(url);
  if (r.fails) throw HttpError("connection refused");
  // The whole body arrives in one call, and the callback's result does not cut anything short.
  on_data(r.body);
  return r.status;
}

std::vector<std::string> FakeTransport::sent() const {
  std::vector<std::string> out;
  for (const FakeRequest& r : requests) {
    // Tested before the plain output path, so a URL that contains both counts as a zip.
    if (r.url.find(kSubmitOutputZipPath) != std::string::npos) {
      std::string names;
      for (const std::string& m : r.members) names += (names.empty() ? "" : ",") + m;
      out.push_back("<zip " + names + ">");
    } else if (r.url.find(kSubmitOutputPath) != std::string::npos) {
      // Posts that got no answer or a retryable status are left out, so lines that were refused
      // with 503 and then accepted on a retry appear once. Other refusals, such as 400, still
      // count as sent.
      if (r.status == 0 || r.status >= 500 || r.status == 408 || r.status == 429) continue;
      std::string text = Json::parse(r.body).at(std::string(kKeyLine)).get<std::string>();
      for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        // On the last line end is npos and substr clamps the length. "a\nb" gives "a" and "b",
        // while "a\n" gives "a" and an empty line.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  return out;
}

// Returns an empty string when the numbering holds. After a post with seq 0 and three lines, the
// next may carry 0 (a retry) or 3; a 2 is reported as "seq 2 where 3 was due", and checking goes
// on from 2.
std::string FakeTransport::seq_problems() const {
  std::string problems;
  uint64_t posted = 0;  // lines in posts before, taken in or not
  uint64_t expected_next = 0;
  for (const FakeRequest& r : requests) {
    if (r.url.find(kSubmitOutputZipPath) != std::string::npos ||
        r.url.find(kSubmitOutputPath) == std::string::npos)
      continue;
    std::optional<uint64_t> seq;
    for (const std::string& h : r.headers)
      if (h.starts_with("Brenlo-Line-Seq: ")) seq = std::stoull(h.substr(17));
    const std::string text = Json::parse(r.body).at(std::string(kKeyLine)).get<std::string>();
    // Lines are separated, not ended, by newlines, so "a\nb" counts as two.
    const uint64_t count = 1 + std::count(text.begin(), text.end(), '\n');
    if (!seq) {
      problems += "a post without Brenlo-Line-Seq; ";
      continue;
    }
    // A retry repeats the last N; a new post follows the last one's lines.
    if (*seq != expected_next && *seq != posted)
      problems += "seq " + std::to_string(*seq) + " where " + std::to_string(expected_next) + " was due; ";
    if (text.empty() || text.find("\n\n") != std::string::npos || text.front() == '\n' || text.back() == '\n')
      problems += "an empty line posted; ";
    posted = *seq;
    expected_next = *seq + count;
  }
  return problems;
}

namespace {

// Plays back one ProcessScript without starting a real program. running_ drops on wait() or
// stop(); a process destroyed before either sets the launcher's flag, which lets a test notice one
// left behind.
class FakeProcess : public Process {
 public:
  FakeProcess(ProcessScript script, bool& destroyed_running, int& stops)
      : script_(std::move(script)), destroyed_running_(destroyed_running), stops_(stops) {}
  ~FakeProcess() override {
    if (running_) destroyed_running_ = true;
  }

  size_t read_output(char* buffer, size_t size, int wake_fd) override {
    // The ending is chosen only after all chunks are handed out, one per call, so output before a
    // cancellation or a stop is still delivered.
    if (next_ == script_.output.size()) {
      if (script_.interrupted_after) throw Cancelled();
      if (script_.runs_until_stopped) {
        if (wake_fd < 0) throw std::logic_error("a program that runs until stopped, read without a wake-up");
        struct pollfd watch[2] = {{wake_fd, POLLIN, 0}, {cancel_fd(), POLLIN, 0}};
        // Waits without a timeout until either descriptor has an event; the loop repeats when a
        // signal interrupts poll.
        while (::poll(watch, 2, -1) <= 0) {
        }
        // Tells the two wake-ups apart: a cancellation throws here, while a plain wake-up falls
        // through and returns 0 like the end of output.
        throw_if_cancelled();
      }
      return 0;
    }
    const std::string& chunk = script_.output[next_++];
    if (chunk.size() > size) throw std::logic_error("a scripted chunk larger than the reader's buffer");
    std::memcpy(buffer, chunk.data(), chunk.size());
    return chunk.size();
  }
  int wait() override {
    running_ = false;
    return script_.exit_status;
  }
  bool stop(std::chrono::milliseconds) override {
    // Counts only stops that hit a running process, so a repeated stop() or one after wait() adds
    // nothing. A scripted failure changes the result alone: the process still counts as no longer
    // running.
    if (running_) ++stops_;
    running_ = false;
    return !script_.stop_fails;
  }
  bool running() const override { return running_; }

 private:
  const ProcessScript script_;
  bool& destroyed_running_;
  int& stops_;
  size_t next_ = 0;
  bool running_ = true;
};

}  // namespace

std::unique_ptr<Process> FakeLauncher::start(const std::vector<std::string>& argv) {
  // Logged before anything can throw, so failed starts are recorded too, and work_dir() below
  // already sees the current run.
  started.push_back(argv);
  if (argv.size() > 1 && argv[1] != "run") {
    auto it = commands_.find(argv[1]);
    if (it == commands_.end()) throw std::runtime_error("the fake docker has no script for " + argv[1]);
    // A copy, so the placeholders stay in the stored script and are filled in afresh at each start
    // with the directory of the latest run.
    ProcessScript script = it->second;
    for (std::string& chunk : script.output) {
      for (size_t at; (at = chunk.find("{workdir}")) != std::string::npos;)
        chunk.replace(at, 9, work_dir().string());
    }
    return std::make_unique<FakeProcess>(std::move(script), destroyed_running, stops);
  }
  if (script_.start_fails) throw std::runtime_error("cannot start docker: No such file or directory");
  // The files exist before the process is returned, thus before the caller can read any output.
  for (const std::string& name : script_.creates) write_file(work_dir() / name, "made by the run");
  return std::make_unique<FakeProcess>(script_, destroyed_running, stops);
}

// Searches backwards for the latest "run", since other docker commands may have been logged after
// it. From "-v", "/tmp/x:/workspace" it returns "/tmp/x"; the mount must end in exactly that
// suffix, and without a run or such a mount the path is empty.
fs::path FakeLauncher::work_dir() const {
  auto run = std::find_if(started.rbegin(), started.rend(),
                          [](const std::vector<std::string>& argv) { return argv.size() > 1 && argv[1] == "run"; });
  if (run == started.rend()) return {};
  const std::vector<std::string>& argv = *run;
  const std::string suffix = ":/workspace";
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i - 1] == "-v" && argv[i].ends_with(suffix)) return argv[i].substr(0, argv[i].size() - suffix.size());
  return {};
}

}  // namespace brenlo::test_support
