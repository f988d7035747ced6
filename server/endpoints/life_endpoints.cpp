/*
 * Answers the status, cancel, heartbeat and give-back requests about tasks, working on the task
 * store in the context. Each handler first passes the body's token through accepted_token, before
 * it reads or changes a task. Status and cancel of one task then go through owned_life, which ties
 * the task to the digest of that token. Heartbeat and give_back take any accepted token and
 * instead turn away a request whose hand-out is no longer current. Metrics and the runner list are
 * told only after the store has taken the change.
 */
#include "server/endpoints/life_endpoints.h"

#include <chrono>

#include "common/json_member.h"
#include "common/protocol.h"
#include "common/text.h"

namespace brenlo::server {

const char kCancelledEnding[] = "[RUNNER ERROR] Task cancelled\n[TASK_FAILED]";
const char kLostEnding[] = "[RUNNER ERROR] The runner stopped responding\n[TASK_FAILED]";

namespace {

EndpointReply unauthorized() { return error_reply(403, "Unauthorized"); }
EndpointReply unknown_task() { return error_reply(404, "Unknown task"); }

// The request's token when the token store accepts it; a malformed token
// list refuses every token and is reported.
std::optional<std::string> accepted_token(const EndpointContext& context, const EndpointRequest& request) {
  // A body without a token still goes to the check, so a malformed token list is reported for that
  // request too.
  std::optional<std::string> token = string_member(json_body(request), kKeyToken);
  TokenVerdict verdict = context.check_token(token);
  if (!verdict.malformed.empty()) {
    if (context.report) context.report(verdict.malformed);
    return std::nullopt;
  }
  // Callers dereference the result to compute a digest, so a missing token is refused here
  // whatever the verdict says.
  if (!verdict.accepted || !token) return std::nullopt;
  return token;
}

// The life of the task that the request names, when `token` submitted it.
std::optional<TaskLife> owned_life(const EndpointContext& context, const std::string& id, const std::string& token) {
  if (!is_task_id(id)) return std::nullopt;
  std::optional<TaskLife> life = context.store.life(id);
  // A life without an owner belongs to nobody. The token is hashed for the comparison because the
  // life holds only a digest.
  if (!life || life->owner.empty() || life->owner != token_digest(token)) return std::nullopt;
  return life;
}

// An unset text becomes null, so its key stays in the reply.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

EndpointReply status_list(const EndpointContext& context, EndpointRequest& request) {
  const std::optional<std::string> token = accepted_token(context, request);
  if (!token) return unauthorized();
  const auto now = std::chrono::system_clock::now();
  Json tasks = Json::array();
  for (const auto& [id, life] : context.store.lives_of(token_digest(*token))) tasks.push_back(life_summary(id, life, now));
  Json body = Json::object();
  body["tasks"] = std::move(tasks);
  return json_reply(200, body);
}

EndpointReply status_task(const EndpointContext& context, EndpointRequest& request) {
  const std::optional<std::string> token = accepted_token(context, request);
  if (!token) return unauthorized();
  const std::optional<TaskLife> life = owned_life(context, request.id, *token);
  if (!life) return unknown_task();
  Json body = life_summary(request.id, *life, std::chrono::system_clock::now());
  // The life is a copy taken above, and the task may leave the queue meanwhile; "ahead" is then
  // left out if the store has no position for it.
  if (life->state == TaskState::kQueued) {
    if (auto ahead = context.store.ahead_of(request.id)) body["ahead"] = *ahead;
    // How many runners asked for work lately: none means the task waits for one to come.
    body[std::string(kKeyRunnersSeen)] = context.runners->live({}).size();
  }
  // Without a record the reply is still 200, with the summary alone. The first six keys below are
  // sent even when unset; the later ones only when they hold something.
  if (std::optional<TaskRecord> task = context.store.record(request.id)) {
    body["file"] = optional_json(task->entry);
    body["image"] = optional_json(task->docker_image);
    body[std::string(kKeyGpu)] = optional_json(task->gpu);
    body[std::string(kKeyRam)] = optional_json(task->ram);
    body[std::string(kKeyCpu)] = optional_json(task->cpu);
    body[std::string(kKeyShmSize)] = optional_json(task->shm_size);
    // The needs; of the environment its names alone, never a value.
    if (!task->labels.empty()) body[std::string(kKeyLabels)] = task->labels;
    if (task->time_limit) body[std::string(kKeyTimeLimit)] = *task->time_limit;
    if (!task->arguments.empty()) body[std::string(kKeyArguments)] = task->arguments;
    if (!task->environment.empty()) {
      Json names = Json::array();
      for (const auto& [name, value] : task->environment) names.push_back(name);
      body["environment_names"] = std::move(names);
    }
    // Queued with needs no runner seen lately can meet: what it waits for.
    if (life->state == TaskState::kQueued && has_needs(*task) && !context.runners->someone_may_take(*task)) {
      Json waiting = Json::array();
      for (const std::string& label : task->labels) waiting.push_back(label);
      body["waiting_for"] = std::move(waiting);
    }
  }
  return json_reply(200, body);
}

EndpointReply cancel_task(const EndpointContext& context, EndpointRequest& request) {
  const std::optional<std::string> token = accepted_token(context, request);
  if (!token) return unauthorized();
  if (!owned_life(context, request.id, *token)) return unknown_task();
  Json body = Json::object();
  body[std::string(kKeyTaskId)] = request.id;
  // The store decides again here, since the task may have ended or gone after the ownership check.
  // Only an outright cancel is counted in the metrics, not one still under way.
  switch (context.store.cancel(request.id, kCancelledEnding)) {
    case TaskStore::CancelResult::kUnknown:
      return unknown_task();
    case TaskStore::CancelResult::kFinished:
      return error_reply(409, "Task already finished");
    case TaskStore::CancelResult::kCancelling:
      body["state"] = "cancelling";
      break;
    case TaskStore::CancelResult::kCancelled:
      context.metrics->task_cancelled(request.id);
      body["state"] = "cancelled";
      break;
  }
  return json_reply(200, body);
}

EndpointReply heartbeat(const EndpointContext& context, EndpointRequest& request) {
  if (!accepted_token(context, request)) return unauthorized();
  // Tested before the store hears the beat, so a runner that lost the task cannot refresh it for
  // the new one. A request that names no hand-out passes.
  if (is_task_id(request.id) && from_old_handout(context, request)) return unknown_task();
  // Three outcomes: no value gives 404, while false and true are both a 200 that carries the flag
  // to the runner.
  std::optional<bool> cancel = is_task_id(request.id) ? context.store.heartbeat(request.id) : std::nullopt;
  if (!cancel) return unknown_task();
  context.runners->heartbeat(request.id);
  // The program has ended: its runner tells its exit status before the end marker.
  const Json beat = json_body(request);
  // A missing or non-integer status, such as "3" or 1.0, is passed over and the heartbeat still
  // succeeds.
  if (auto it = beat.find(std::string(kKeyExitStatus)); it != beat.end() && it->is_number_integer()) {
    const int64_t status = it->get<int64_t>();
    // The range is checked on 64 bits before narrowing: 4294967296 cast straight to int would turn
    // into 0.
    if (status >= kLowestExitStatus && status <= kHighestExitStatus)
      context.store.set_exit_status(request.id, static_cast<int>(status));
  }
  Json body = Json::object();
  body["cancel"] = *cancel;
  return json_reply(200, body);
}

EndpointReply give_back(const EndpointContext& context, EndpointRequest& request) {
  if (!accepted_token(context, request)) return unauthorized();
  // Existence is settled first, so that a refusal by the store below can only mean 409, not an
  // unknown task.
  if (!is_task_id(request.id) || !context.store.life(request.id)) return unknown_task();
  if (from_old_handout(context, request)) return unknown_task();  // the task is another runner's now
  if (!context.store.give_back(request.id)) return error_reply(409, "Task has begun or ended");
  context.metrics->task_requeued(request.id);
  EndpointReply reply;
  reply.status = 204;
  return reply;
}

}  // namespace brenlo::server
