#include "runner/poll.h"

#include <fcntl.h>

#include <functional>
#include <memory>

#include "common/cancellation.h"
#include "common/content_manifest.h"
#include "common/file_descriptor.h"
#include "common/json_file.h"
#include "common/json_member.h"
#include "common/preference.h"
#include "common/protocol.h"
#include "common/temp_file.h"
#include "common/text.h"
#include "common/worker_count.h"
#include "runner/console.h"
#include "runner/content/content_fetch.h"
#include "runner/output/output_sender.h"
#include "runner/stop_notice.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

std::string archive_url(const std::string& server, const std::string& archive) {
  if (archive.empty() || archive.front() != '/') return archive;
  size_t end = server.find_last_not_of('/');
  return server.substr(0, end == std::string::npos ? 0 : end + 1) + archive;
}

long download_archive(HttpTransport& http, const std::string& server, const std::string& archive,
                      const fs::path& target) {
  try {
    return http.get_to_file(archive_url(server, archive), target);
  } catch (const HttpError& e) {
    throw std::runtime_error(std::string("cannot fetch the project archive: ") + e.what());
  }
}

namespace {

// A reply's `task` object, or null for none.
Json task_of(const HttpReply& reply) {
  Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) throw std::runtime_error("the server's reply is not valid JSON");
  if (!body.is_object()) throw std::runtime_error("the server's reply is not a JSON object");
  auto it = body.find(std::string(kKeyTask));
  return it == body.end() ? Json() : *it;
}

// Fetches the project by content, setting the task's `member_sources`:
// true when done. False when the whole archive is to be downloaded
// instead: the server has no member list for the task, fetching by content
// failed (which is shown), or, with a `filler`, the cache lacks most of the
// project, which `fill` then says.
bool fetched_by_content(HttpTransport& http, const std::string& server, TaskRecord& task, const std::string& members,
                        const ContentCache& cache, CacheFiller* filler, const std::string& file_prefix,
                        std::optional<ContentFetch>& fill, KeptWorkDir* kept) {
  try {
    // What the last task's work directory holds unchanged need not be had.
    InPlace in_place;
    if (kept && !kept->dir.empty()) {
      in_place = [kept, &task](const MemberList& list) {
        settle_digests(*kept);  // while the member list came
        std::vector<std::string> names, digests;
        std::vector<uint64_t> sizes;
        for (const ArchiveMember& m : list.members) {
          names.push_back(m.member.name);
          digests.push_back(m.member.sha256);
          sizes.push_back(m.member.size);
        }
        return members_in_place(*kept, task.work_group, names, digests, sizes);
      };
    }
    std::optional<ContentFetch> fetch =
        fetch_by_content(http, archive_url(server, members),
                         archive_url(server, std::string(kDownloadContentPath) + task.id), cache, file_prefix,
                         worker_count(), /*whole_when_mostly_missing=*/filler != nullptr, in_place);
    if (!fetch) return false;
    if (fetch->whole) {
      fill = std::move(fetch);
      return false;
    }
    task.member_sources = std::move(fetch->sources);
    say("📦 Fetched " + grouped_number(fetch->fetched) + " of " + grouped_number(fetch->members) + " files (" +
        decimal_size_text(fetch->fetched_bytes) + " of " + decimal_size_text(fetch->project_bytes) +
        "); the rest came from the cache.");
    return true;
  } catch (const std::exception& e) {
    throw_if_cancelled();
    say(std::string("⚠️ Fetching the project by content failed (") + e.what() + "); downloading the whole archive");
    return false;
  }
}

// What has `filler` add the members the cache lacks from the archive just
// downloaded whole, once the task is done: written while the task's
// container starts, they would make it start slower.
std::function<void()> fill_from(CacheFiller& filler, ContentFetch& fill, const fs::path& archive) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  say("📦 Fetched the whole archive: the cache lacked " + grouped_number(fill.fetched) + " of " +
      grouped_number(fill.members) + " files (" + decimal_size_text(fill.fetched_bytes) + " of " +
      decimal_size_text(fill.project_bytes) + "), which it takes from it after the task.");
  auto plan = std::make_shared<ContentFetch>(std::move(fill));
  auto file = std::make_shared<FileDescriptor>(fd);
  return [&filler, plan, file] { filler.start(std::move(plan->list), std::move(plan->missing), std::move(*file)); };
}

}  // namespace

std::string poll_body(const std::string& token, const RunnerIdentity& who) {
  Json request = Json::object();
  request[std::string(kKeyToken)] = token;
  if (!who.name.empty()) request[std::string(kKeyRunnerName)] = who.name;
  Json labels = Json::array();
  for (const std::string& label : who.labels) labels.push_back(label);
  request[std::string(kKeyLabels)] = std::move(labels);
  Json understands = Json::array();
  for (std::string_view need : kNeedKeys) understands.push_back(std::string(need));
  understands.push_back(std::string(kKeyHandout));  // sent back as Brenlo-Handout
  request[std::string(kKeyUnderstands)] = std::move(understands);
  return request.dump();
}

PollResult poll_task(HttpTransport& http, const std::string& server, const std::string& token,
                     const std::string& file_prefix, const ContentCache* cache, CacheFiller* filler,
                     const RunnerIdentity& who, KeptWorkDir* kept, HttpTransport* stop_http) {
  PollResult result;
  std::string task_id;  // set once a task has been taken off the queue
  std::string handout;  // and the token of its hand-out, if the server gave one
  std::string failure;
  try {
    HttpReply reply = http.post_json(server + std::string(kGetTaskPath), poll_body(token, who),
                                     {"Prefer: " + wait_preference_text(kPollWaitSeconds)});
    result.status = reply.status;
    if (reply.status >= 400) return result;
    if (std::optional<std::string> applied = reply.header("Preference-Applied")) {
      std::optional<long> wait = wait_preference(*applied);
      result.held = wait && *wait > 0;
    }
    Json task = task_of(reply);
    if (!task.is_object()) {
      if (!task.is_null()) throw std::runtime_error("the server's task is not a JSON object");
      return result;
    }
    task_id = string_member(task, kKeyId).value_or("");
    if (task_id.empty()) return result;
    handout = string_member(task, kKeyHandout).value_or("");
    // Whichever way its project comes, a task stops a fill under way (see
    // runner/content/cache_filler.h).
    if (filler) filler->stop();
    if (string_member(task, kKeyArchive).value_or("").empty()) {
      failure = "the task names no project archive";
    } else {
      TaskRecord record = task_from_reply(task);
      record.work_group = string_member(task, kKeyWorkGroup).value_or("");
      record.handout = handout;
      TempPath archive;
      long status = 0;
      const auto fetch_start = std::chrono::steady_clock::now();
      const std::string members = string_member(task, kKeyMembers).value_or("");
      std::optional<ContentFetch> fill;
      if (cache && !members.empty() &&
          fetched_by_content(http, server, record, members, *cache, filler, file_prefix, fill, kept)) {
        status = 200;
      } else {
        archive = TempPath(make_temp_file(".zip", file_prefix));
        status = download_archive(http, server, record.archive, archive.path());
        if (status < 400 && fill) record.member_list = std::make_shared<const MemberList>(fill->list);
        if (status < 400 && fill && filler) result.after_task = fill_from(*filler, *fill, archive.path());
      }
      if (status < 400) {
        record.fetch_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - fetch_start).count();
        if (!record.member_sources) {
          record.archive_file = archive.path();
          archive.release();
        }
        result.task = std::move(record);
        return result;
      }
      failure = "cannot fetch the project archive: HTTP status " + std::to_string(status);
    }
  } catch (const Cancelled&) {
    if (!task_id.empty() && stop_http)
      tell_runner_stopped(*stop_http, server, token, StoppedTask{task_id, 0, false, handout});
    throw;
  } catch (const std::exception& e) {
    if (cancelled() && !task_id.empty() && stop_http) {
      tell_runner_stopped(*stop_http, server, token, StoppedTask{task_id, 0, false, handout});
    }
    throw_if_cancelled();
    say(std::string("❌ Error while polling task: ") + e.what());
    result.held = false;  // a failed poll is followed by the pause
    if (task_id.empty()) return result;
    failure = e.what();
  }
  // The server has handed the task out for good: end its output, so that
  // its submitter is not left waiting.
  OutputSender output(http, server, task_id);
  send_task_failure(output, failure);
  return result;
}

void run_polling_loop(const PollingLoop& loop) {
  for (;;) {
    PollResult result = loop.poll();
    if (result.task) {
      loop.execute(*result.task);
      if (result.after_task) result.after_task();
      continue;
    }
    if (!loop.pause(result.held ? std::chrono::milliseconds(0) : kIdlePause)) return;
  }
}

}  // namespace brenlo::runner
