#include "server/endpoints/task_endpoints.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "common/content_manifest.h"
#include "common/duration.h"
#include "common/json_member.h"
#include "common/preference.h"
#include "common/protocol.h"
#include "common/text.h"
#include "common/token_store.h"
#include "server/content/content_store.h"
#include "server/tasks/durable_file.h"
#include "server/tasks/task_id.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

constexpr auto kStreamWait = std::chrono::milliseconds(300);
constexpr size_t kStreamBatchBytes = 64 * 1024;

// The archive `file` as an attachment named `filename`; nullopt when it
// is not there.
std::optional<EndpointReply> attachment(std::shared_ptr<FileBody> file, const std::string& filename) {
  if (!file) return std::nullopt;
  EndpointReply reply;
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  reply.content_type = "application/zip";
  reply.file = std::move(file);
  return reply;
}

EndpointReply no_content() {
  EndpointReply reply;
  reply.status = 204;
  return reply;
}

// The reply header of a stream that starts where its "from" asked.
constexpr const char* kStreamFromHeader = "Brenlo-Stream-From";

// A count sent as decimal digits (a header, a query parameter); anything
// else, or a count beyond any output, is no count.
std::optional<uint64_t> count_of(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 18 || text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(*text);
}

// Drops the first `skip` lines of `text` (all of it when it holds fewer);
// lowers `skip` by the lines dropped.
void skip_lines(std::string& text, uint64_t& skip) {
  size_t at = 0;
  while (skip > 0) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      at = text.size();
      break;
    }
    at = end + 1;
    --skip;
  }
  text.erase(0, at);
}

}  // namespace

EndpointReply out_of_space_reply(const EndpointContext& context, const std::string& what) {
  if (context.report) context.report("❌ The disk is full: " + what);
  return error_reply(507, "Server out of space");
}

bool ended_by_server(const EndpointContext& context, const std::string& id) {
  std::optional<TaskLife> life = context.store.life(id);
  return life && (life->state == TaskState::kLost || life->state == TaskState::kCancelled);
}

bool from_old_handout(const EndpointContext& context, const EndpointRequest& request) {
  return request.handout && !context.store.handout_current(request.id, *request.handout);
}

// Whether `token` may use the dispatch endpoints; a malformed token list
// refuses every token and is reported.
bool token_allowed(const EndpointContext& context, const std::optional<std::string>& token) {
  TokenVerdict verdict = context.check_token(token);
  if (!verdict.malformed.empty()) {
    if (context.report) context.report(verdict.malformed);
    return false;
  }
  return verdict.accepted;
}

// A token sent before the archive (as the client does) is checked before
// any of the archive is read: a refused upload writes nothing. Anything the
// check cannot tell yet is told by the check after the whole form.
FileGate token_admits_file(const EndpointContext& context) {
  return [&context](const FormUpload& fields) {
    auto token = fields.field(std::string(kKeyToken));
    if (!token) return true;
    try {
      TokenVerdict verdict = context.check_token(token);
      return !verdict.malformed.empty() || verdict.accepted;
    } catch (const std::exception&) {
      return true;
    }
  };
}

namespace {

Json form_json(const FormUpload& form, std::string_view key) {
  std::optional<std::string> text = form.field(std::string(key));
  if (!text) return Json();
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? Json("\x01") : value;  // text that is no JSON: of no right form
}

bool text_array(const Json& value, std::vector<std::string>& into) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    if (!item.is_string()) return false;
    into.push_back(item.get<std::string>());
  }
  return true;
}

std::optional<uint64_t> seconds_field(const FormUpload& form, bool& bad) {
  std::optional<std::string> text = form.field(std::string(kKeyTimeLimit));
  bad = false;
  if (!text) return std::nullopt;
  if (text->empty() || text->size() > 12 || text->find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(*text) == 0) {
    bad = true;
    return std::nullopt;
  }
  return std::stoull(*text);
}

}  // namespace

std::string needs_problem(const FormUpload& form, const ServerLimits& limits) {
  std::vector<std::string> items;
  if (!text_array(form_json(form, kKeyArguments), items)) return "arguments must be a JSON array of text";
  items.clear();
  if (!text_array(form_json(form, kKeyLabels), items)) return "labels must be a JSON array of text";
  for (const std::string& label : items)
    if (!label_problem(label).empty()) return "labels: " + label_problem(label);
  const Json env = form_json(form, kKeyEnvironment);
  if (!env.is_null()) {
    if (!env.is_object()) return "environment must be a JSON object of text values";
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (!it.value().is_string()) return "environment must be a JSON object of text values";
      if (!is_env_name(it.key())) return "environment: a variable name no container can take";
      for (const char* fixed : {"PYTHONUTF8", "PYTHONDONTWRITEBYTECODE", "PYTHONUSERBASE"})
        if (it.key() == fixed) return "environment: " + it.key() + " is set by the runner and cannot be changed";
      if (it.value().get<std::string>().find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        return "environment: the value of " + it.key() + " holds a line break or NUL";
    }
  }
  bool bad = false;
  std::optional<uint64_t> limit = seconds_field(form, bad);
  if (bad) return "time_limit must be a whole number of seconds above 0";
  if (limit && limits.max_task_seconds && *limit > *limits.max_task_seconds)
    return "Time limit of " + duration_text(*limit) + " is above this server's ceiling of " +
           duration_text(*limits.max_task_seconds);
  return "";
}

TaskRecord task_from_form(const FormUpload& form, const ServerLimits& limits) {
  TaskRecord task;
  task.id = make_task_id();
  task.entry = form.field(std::string(kKeyEntry)).value_or(std::string());
  task.docker_image = form.field(std::string(kKeyDockerImage));
  task.auto_install = form.field(std::string(kKeyAutoInstall)) == std::optional<std::string>("true");
  task.gpu = form.field(std::string(kKeyGpu));
  task.ram = form.field(std::string(kKeyRam));
  task.cpu = form.field(std::string(kKeyCpu));
  task.shm_size = form.field(std::string(kKeyShmSize));
  text_array(form_json(form, kKeyArguments), task.arguments);
  text_array(form_json(form, kKeyLabels), task.labels);
  std::vector<std::string> unique;
  for (const std::string& label : task.labels)
    if (std::find(unique.begin(), unique.end(), label) == unique.end()) unique.push_back(label);
  task.labels = std::move(unique);
  if (const Json env = form_json(form, kKeyEnvironment); env.is_object()) {
    for (auto it = env.begin(); it != env.end(); ++it)
      if (it.value().is_string()) task.environment.emplace_back(it.key(), it.value().get<std::string>());
  }
  bool bad = false;
  task.time_limit = seconds_field(form, bad);
  if (!task.time_limit) task.time_limit = limits.max_task_seconds;
  return task;
}

EndpointReply queue_task(const EndpointContext& context, const TaskRecord& task, const FormUpload& form) {
  context.store.add_task(task, token_digest(form.field(std::string(kKeyToken)).value_or(std::string())));
  context.metrics->task_submitted();
  Json body = Json::object();
  body[std::string(kKeyTaskId)] = task.id;
  return json_reply(200, body);
}

TokenCheck token_store_check(fs::path config_path) {
  return [config_path = std::move(config_path)](const std::optional<std::string>& token) {
    Json config = token_store::load_config(config_path);
    TokenVerdict verdict;
    if (token_store::tokens_malformed(config)) {
      verdict.malformed = "❌ " + token_store::malformed_tokens_message(config_path);
    } else {
      verdict.accepted = token_store::token_accepted(config, token);
    }
    return verdict;
  };
}

FormUpload read_submission(const EndpointContext& context, EndpointRequest& request, const std::string& file_field,
                           std::optional<EndpointReply>& refusal) {
  FormUpload form =
      read_form(request.upload, file_field, context.spool_dir, true, context.limits, token_admits_file(context));
  if (!form.too_large.empty()) {
    refusal = error_reply(413, form.too_large);
  } else if (!token_allowed(context, form.field(std::string(kKeyToken)))) {
    refusal = error_reply(403, "Unauthorized");
  } else if (form.out_of_space) {
    refusal = out_of_space_reply(context, "cannot store an upload in " + context.spool_dir.string());
  }
  return form;
}

EndpointReply submit(const EndpointContext& context, EndpointRequest& request) {
  std::optional<EndpointReply> refusal;
  FormUpload form = read_submission(context, request, std::string(kKeyArchive), refusal);
  if (refusal) return *refusal;
  auto entry = form.field(std::string(kKeyEntry));
  if (!form.file_received() || !entry || entry->empty()) return error_reply(400, "archive and entry required");
  if (std::string problem = needs_problem(form, context.limits); !problem.empty()) return error_reply(400, problem);
  TaskRecord task = task_from_form(form, context.limits);
  EndpointReply reply;
  try {
    // The archive first, then the task: a runner that takes it finds it.
    ArchiveInHand archive;
    archive.file = std::move(form.file);
    // Its space names its work group: a runner may keep its work
    // directory for the next task of the same token.
    if (form.field(std::string(kKeyKeepWorkDir)) == std::optional<std::string>("true"))
      context.artifacts.put_content_space(task.id, content_space_of(*form.field(std::string(kKeyToken))));
    context.artifacts.put_new_archive(task.id, std::move(archive));
    reply = queue_task(context, task, form);
  } catch (const std::exception& e) {
    if (!is_out_of_space(e)) throw;
    context.artifacts.remove_archive(task.id);  // the task was not queued
    context.artifacts.remove_member_list(task.id);  // and its space
    return out_of_space_reply(context, e.what());
  }
  if (reply.status == 200 && form.field(std::string(kKeyFillContent)) == std::optional<std::string>("true")) {
    // The next run of the project is sent by content.
    const std::string space = content_space_of(*form.field(std::string(kKeyToken)));
    auto keep = [&context, space, id = task.id] {
      if (std::shared_ptr<FileBody> archive = context.artifacts.open_archive(id))
        context.content.take_project(space, *archive, context.limits);
    };
    // Kept while the task is fetched and runs, so that the run after it
    // (started the moment this one ends) finds the content kept; a
    // submission by content of the same space that comes sooner waits for
    // it.
    if (!context.background) {
      keep();
    } else {
      context.background->add(space, keep);  // refused when many wait: it only saves sending
    }
  }
  return reply;
}

RunnerOffer offer_of(const Json& poll) {
  RunnerOffer offer;
  if (!poll.is_object()) return offer;
  std::optional<std::string> name = string_member(poll, kKeyRunnerName);
  if (name && name->size() <= 200) offer.name = sanitize_utf8(*name);
  auto list = [&](std::string_view key) {
    std::vector<std::string> items;
    auto it = poll.find(std::string(key));
    if (it == poll.end() || !it->is_array()) return items;
    for (const Json& item : *it)
      if (item.is_string() && items.size() < 64) items.push_back(item.get<std::string>());
    return items;
  };
  for (std::string& label : list(kKeyLabels))
    if (label_problem(label).empty()) offer.labels.push_back(std::move(label));
  for (std::string& need : list(kKeyUnderstands)) offer.understands.insert(std::move(need));
  return offer;
}

void tell_upload_limit(const EndpointContext& context, EndpointReply& reply) {
  reply.headers.emplace_back(std::string(kMaxUploadHeader), std::to_string(context.limits.upload_body_bytes));
}

EndpointReply runners(const EndpointContext& context, EndpointRequest& request) {
  if (!token_allowed(context, string_member(json_body(request), kKeyToken))) return error_reply(403, "Unauthorized");
  Json list = Json::array();
  auto running = [&](const std::string& id) {
    std::optional<TaskLife> life = context.store.life(id);
    return life && life->state == TaskState::kRunning;
  };
  for (const RunnerSeen& seen : context.runners->live(running)) {
    Json entry = Json::object();
    entry["name"] = seen.name;
    Json labels = Json::array();
    for (const std::string& label : seen.labels) labels.push_back(label);
    entry["labels"] = std::move(labels);
    entry["busy"] = seen.busy;
    entry["since"] = utc_time_text(seen.since).substr(0, 19) + "Z";  // whole seconds
    list.push_back(std::move(entry));
  }
  Json body = Json::object();
  body["runners"] = std::move(list);
  body["queued"] = context.store.queued();
  EndpointReply reply = json_reply(200, body);
  tell_upload_limit(context, reply);
  return reply;
}

namespace {

// The reply to a poll, with the task it hands out (if any) noted as handed.
// `shown` is the runner's name as status shows it, never its address.
// The hand-out's token goes only to a runner that said it sends it back
// ("handout" among the keys it understands); another gets the record as is.
EndpointReply poll_reply(const EndpointContext& context, const std::string& shown, const std::string& runner,
                         const std::optional<TaskRecord>& task, const std::optional<std::string>& applied,
                         bool names_handouts) {
  if (task) {
    context.runners->handed(runner, task->id);
    context.metrics->task_handed_out(task->id);
    context.store.set_runner(task->id, shown);
  }
  Json body = Json::object();
  // The environment only to a runner that said it understands it (may_take).
  body[std::string(kKeyTask)] = task ? task_to_reply_json(*task) : Json(nullptr);
  if (task) {
    Json& handed = body[std::string(kKeyTask)];
    if (context.artifacts.sent_by_content(task->id))
      handed[std::string(kKeyMembers)] = std::string(kDownloadMembersPath) + task->id;
    if (std::string group = context.by_content.work_group(task->id); !group.empty())
      handed[std::string(kKeyWorkGroup)] = group;
  }
  // The runner names this hand-out in its posts for the task (Brenlo-Handout).
  if (task && names_handouts && !task->handout.empty()) body[std::string(kKeyTask)][std::string(kKeyHandout)] = task->handout;
  EndpointReply reply = json_reply(200, body);
  if (applied) reply.headers.emplace_back("Preference-Applied", *applied);
  return reply;
}

// A long poll parked with the store (wait_for_task) until a task comes or
// its deadline passes; the task handed to its waiter is the reply's.
EndpointReply parked_poll(const EndpointContext& context, const EndpointRequest& request, const std::string& shown,
                          const std::string& runner, const TaskFilter& may, const std::string& key,
                          std::chrono::seconds wait, const std::string& applied, bool names_handouts) {
  auto waiter = std::make_shared<std::shared_ptr<TaskWaiter>>();
  auto parked = std::make_shared<ParkedReply>();
  parked->deadline = std::chrono::steady_clock::now() + wait;
  parked->park = [&context, waiter, may, key, still_there = request.peer_connected](Waiter::Callback callback) {
    *waiter = std::make_shared<TaskWaiter>(std::move(callback));
    (*waiter)->may_take = may;
    (*waiter)->filter_key = key;
    context.store.wait_for_task(*waiter, still_there);
    return std::shared_ptr<Waiter>(*waiter);
  };
  parked->resume = [&context, waiter, shown, runner, applied, names_handouts](WakeReason) {
    std::optional<TaskRecord> task;
    if (*waiter) task = std::move((*waiter)->task);
    waiter->reset();
    return poll_reply(context, shown, runner, task, applied, names_handouts);
  };
  EndpointReply reply;
  reply.parked = std::move(parked);
  return reply;
}

}  // namespace

EndpointReply get_task(const EndpointContext& context, EndpointRequest& request) {
  const Json poll = json_body(request);
  const std::optional<std::string> token = string_member(poll, kKeyToken);
  if (!token_allowed(context, token)) {
    context.metrics->runner_refused();
    return error_reply(403, "Unauthorized");
  }
  context.metrics->runner_polled(*token, request.remote);
  const RunnerOffer offer = offer_of(poll);
  const std::string runner = context.runners->polled(offer, request.remote);
  // Known by its name, never by its address.
  const std::string shown = offer.name.empty() ? context.runners->placeholder_name(request.remote) : offer.name;
  const TaskFilter may = [offer](const TaskRecord& t) { return may_take(offer, t); };
  const bool names_handouts = offer.understands.contains(std::string(kKeyHandout));
  std::optional<TaskRecord> task;
  std::optional<long> wait;
  if (request.prefer) wait = wait_preference(*request.prefer);
  std::optional<std::string> applied;
  if (!wait) {
    task = context.store.take_task(may);
  } else {
    const long cap = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(context.limits.poll_wait_cap).count());
    const long seconds = std::min(*wait, cap);
    applied = wait_preference_text(seconds);
    if (request.may_park && seconds > 0)
      return parked_poll(context, request, shown, runner, may, offer_key(offer), std::chrono::seconds(seconds),
                         *applied, names_handouts);
    task = context.store.take_task(std::chrono::seconds(seconds), request.peer_connected, may);
  }
  return poll_reply(context, shown, runner, task, applied, names_handouts);
}

EndpointReply download(const EndpointContext& context, EndpointRequest& request) {
  const std::string& id = request.id;
  if (!is_task_id(id)) return error_reply(404, "File not found");
  // The runner that took the task has come for it: its hand-out is settled
  // as the fetch begins, so that a large archive still on its way is never
  // handed out a second time. One that finds no archive settles it too (its
  // runner ends the task). A runner whose hand-out has passed to another
  // settles nothing.
  if (from_old_handout(context, request)) return error_reply(404, "File not found");
  context.store.mark_fetched(id);
  if (ended_by_server(context, id)) return error_reply(404, "File not found");
  if (auto reply = attachment(context.artifacts.open_archive(id), id + ".zip")) return std::move(*reply);
  // A task by content whose archive is still to be written: written now.
  if (context.by_content.ensure_archive(id)) {
    if (auto reply = attachment(context.artifacts.open_archive(id), id + ".zip")) return std::move(*reply);
  }
  return error_reply(404, "File not found");
}

EndpointReply submit_output(const EndpointContext& context, EndpointRequest& request) {
  std::optional<std::string> line = string_member(json_body(request), kKeyLine);
  if (from_old_handout(context, request)) return error_reply(404, "Unknown task");
  bool known = false;
  try {
    known = context.store.append_output(request.id, line.value_or(std::string()), count_of(request.line_seq));
  } catch (const std::exception& e) {
    // The lines are lost; the task's end will say so.
    if (!is_out_of_space(e)) throw;
    return out_of_space_reply(context, e.what());
  }
  if (!known) return error_reply(404, "Unknown task");
  if (line) context.metrics->output_stored(request.id, *line);
  if (line && is_terminal_marker(*line) && context.background) context.background->release(request.id);
  return no_content();
}

EndpointReply stream(const EndpointContext& context, EndpointRequest& request) {
  EndpointReply reply;
  reply.content_type = "text/plain; charset=utf-8";
  // A reader that asks to start at line N (one that had the lines before
  // it): the lines before are read and dropped here, the reply says so.
  const std::optional<uint64_t> from = count_of(request.from);
  if (from) reply.headers.emplace_back(kStreamFromHeader, std::to_string(*from));
  struct Reader {
    uint64_t cursor = 0;
    uint64_t skip = 0;
    std::shared_ptr<void> open;  // counted as an open stream while it lives
  };
  auto reader = std::make_shared<Reader>();
  reader->skip = from.value_or(0);
  reader->open = context.metrics->stream_opened();
  // The next chunk, waiting up to `wait` for lines when there are none yet.
  auto next = [&context, id = request.id, reader](std::chrono::milliseconds wait) {
    Chunk chunk;
    try {
      OutputBatch batch = wait.count() > 0 ? context.store.read_output(id, reader->cursor, wait, kStreamBatchBytes)
                                           : context.store.read_output(id, reader->cursor, kStreamBatchBytes);
      if (!batch.known) {
        chunk.then = Chunk::Then::kEnd;
        return chunk;
      }
      reader->cursor = batch.next;
      if (reader->skip > 0) skip_lines(batch.text, reader->skip);
      context.metrics->stream_sent(batch.text.size());
      chunk.text = std::move(batch.text);
      if (batch.finished) {
        chunk.then = Chunk::Then::kEnd;
      } else if (context.stopping && *context.stopping) {
        chunk.then = Chunk::Then::kAbort;
      }
    } catch (const std::exception& e) {
      if (context.report) context.report(std::string("❌ Stream of task ") + id + " ended by an error: " + e.what());
      chunk = Chunk{};
      chunk.then = Chunk::Then::kAbort;
    }
    return chunk;
  };
  reply.chunks = [next] { return next(kStreamWait); };
  reply.chunks_now = [next] { return next(std::chrono::milliseconds(0)); };
  reply.when_more = [&context, id = request.id, reader](std::shared_ptr<Waiter> waiter) {
    context.store.wait_for_output(id, reader->cursor, std::move(waiter));
  };
  return reply;
}

EndpointReply submit_output_zip(const EndpointContext& context, EndpointRequest& request) {
  const bool known_form = is_task_id(request.id);
  FormUpload form = read_form(request.upload, std::string(kKeyArchive), context.spool_dir, known_form, context.limits);
  if (!form.too_large.empty()) return error_reply(413, form.too_large);
  if (!form.file_received()) return error_reply(400, "No file uploaded");
  if (!known_form || ended_by_server(context, request.id) || from_old_handout(context, request))
    return error_reply(404, "Unknown task");
  // An output archive the disk has no room for: the task's end says so.
  if (form.out_of_space) {
    context.store.note_output_lost(request.id);
    return out_of_space_reply(context, "cannot store the output archive of task " + request.id);
  }
  try {
    context.artifacts.put_output(request.id, std::move(form.file));
  } catch (const std::exception& e) {
    if (!is_out_of_space(e)) throw;
    context.store.note_output_lost(request.id);
    return out_of_space_reply(context, e.what());
  }
  return no_content();
}

EndpointReply download_output(const EndpointContext& context, EndpointRequest& request) {
  if (is_task_id(request.id)) {
    if (auto reply = attachment(context.artifacts.open_output(request.id), "output.zip")) return std::move(*reply);
  }
  return error_reply(404, "Output not found");
}

EndpointReply healthz(const EndpointContext& context, EndpointRequest&) {
  if (!context.store.healthy()) return error_reply(503, "Task store unreachable");
  Json body = Json::object();
  body["status"] = "ok";
  return json_reply(200, body);
}

EndpointReply metrics(const EndpointContext& context, EndpointRequest&) {
  EndpointReply reply;
  reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
  reply.body = context.metrics->text(context.store.queued());
  return reply;
}

}  // namespace brenlo::server
