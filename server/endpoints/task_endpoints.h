// The server's endpoints as plain functions from a request to a reply: the
// dispatch endpoints (/submit, /get_task, /download) and the output relay
// endpoints (/submit_output, /stream, /submit_output_zip, /download_output),
// and /metrics for an operator's monitoring.
// They know nothing of sockets or of the HTTP library; the route table says
// which serves which path, the HTTP adapter calls them. Each runs on the
// thread of its request, many at once; an error they throw ends their
// request alone (the adapter answers 500).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/content/artifact_store.h"
#include "server/content/content_store.h"
#include "server/content/content_tasks.h"
#include "server/http/limits.h"
#include "server/service/background_jobs.h"
#include "server/service/metrics.h"
#include "server/service/runner_board.h"
#include "server/http/request_reply.h"
#include "server/tasks/task_store.h"
#include "server/http/form_upload.h"

namespace brenlo::server {

// What the token store says of one token: accepted, refused, or refused
// because the token list is malformed (`malformed` then says what to report).
struct TokenVerdict {
  bool accepted = false;
  std::string malformed;
};
// Checks a token (std::nullopt when the request has none); throws when the
// store cannot be read. Called from any request thread.
using TokenCheck = std::function<TokenVerdict(const std::optional<std::string>& token)>;
// The check against the token store file at `config_path`, read anew for
// each token.
TokenCheck token_store_check(std::filesystem::path config_path);

// What the endpoints work with; shared by every request, outlives them.
// The stores are made by the service's composition root
// (server/service/service_assembly.h); the endpoints reach the disk only
// through them.
struct EndpointContext {
  TaskStore& store;
  ArtifactStore& artifacts;  // project archives, member lists, output archives
  ContentStore& content;     // the content of submissions by content
  ContentTasks& by_content;  // what the endpoints of tasks sent by content share
  std::filesystem::path spool_dir;  // where uploads are spooled (the HTTP layer's)
  ServerLimits limits;
  TokenCheck check_token;
  std::function<void(const std::string&)> report;  // error reports; may be empty
  const std::atomic<bool>* stopping = nullptr;     // the service stops: open streams end
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();  // what the endpoints count
  // Where work left for after a reply runs; none: before the reply.
  std::shared_ptr<BackgroundJobs> background = nullptr;
  // The runners seen lately (POST /runners, the waiting notices).
  std::shared_ptr<RunnerBoard> runners = std::make_shared<RunnerBoard>();
};

// The token checks that every submission shares. Whether `token` may use
// the dispatch endpoints (a malformed token list refuses every token and is
// reported); and the gate that checks a token sent before a form's file part
// before any of the file is written.
bool token_allowed(const EndpointContext& context, const std::optional<std::string>& token);
FileGate token_admits_file(const EndpointContext& context);
// Reads a submission's form, its file part named `file_field`, with the
// token checked before any of the file is written. `refusal` is set when
// the form must not be used: 413 for a form over its limits, 403
// "Unauthorized" for a refused token, 507 when the disk had no room for
// the file part.
FormUpload read_submission(const EndpointContext& context, EndpointRequest& request, const std::string& file_field,
                           std::optional<EndpointReply>& refusal);
// 507 {"error": "Server out of space"}: what a submission or upload gets
// when the disk (or quota) is full; `what` goes to the console.
EndpointReply out_of_space_reply(const EndpointContext& context, const std::string& what);
// Adds the Brenlo-Max-Upload header (the largest upload body the server
// takes, in bytes) that tells a client before an upload whether it fits.
void tell_upload_limit(const EndpointContext& context, EndpointReply& reply);
// Whether the server ended the task itself (lost, or cancelled): its
// runner's uploads and fetches are refused as for an unknown task.
bool ended_by_server(const EndpointContext& context, const std::string& id);
// Whether the request names (Brenlo-Handout) a hand-out of its task that is
// no longer current (the task was queued again, or handed to another
// runner since): refused as for an unknown task. A request without the
// header is judged by the task's state alone, as before.
bool from_old_handout(const EndpointContext& context, const EndpointRequest& request);
// What is wrong with a submission's needs ("arguments", "environment" and
// "labels" as JSON, "time_limit" in seconds; a time limit above the
// server's ceiling); empty when nothing. Never names an environment value.
std::string needs_problem(const FormUpload& form, const ServerLimits& limits);
// A new task with the settings of a submission's form fields (its needs
// checked by needs_problem first); without a time limit of its own it gets
// the server's ceiling, if any.
TaskRecord task_from_form(const FormUpload& form, const ServerLimits& limits = {});
// Queues the task, whose archive (or member list) is in the artifact store
// already, as owned by the form's token, and replies with its id.
EndpointReply queue_task(const EndpointContext& context, const TaskRecord& task, const FormUpload& form);

// POST /submit: a multipart form (token, entry, archive, options) read as it
// arrives; a token sent before the archive is checked before any of it is
// written. With "fill_content" set to "true", the archive's content is kept
// in the token's space after the reply, while the task runs
// (server/content/content_store.h); with "keep_work_dir" set to "true", the
// task names its token's work group when handed out.
EndpointReply submit(const EndpointContext& context, EndpointRequest& request);
// POST /get_task; a task assembled from stored content names its member
// list under "members". With "Prefer: wait=N" held while no task is queued, up to N
// seconds (at most the cap). A task goes only to a poll whose runner is still
// connected.
EndpointReply get_task(const EndpointContext& context, EndpointRequest& request);
// GET /download/<task_id>: the project archive; settles the hand-out.
EndpointReply download(const EndpointContext& context, EndpointRequest& request);
// POST /submit_output/<task_id>: {"line": text}, its "\n"-separated lines
// the runner's; with "Brenlo-Line-Seq: N" (the runner's lines before these)
// lines stored before are skipped as repeats, the reply 204 all the same.
EndpointReply submit_output(const EndpointContext& context, EndpointRequest& request);
// GET /stream/<task_id>: the output, chunked, until its terminal marker.
// With "?from=N" it starts at line N (0-based; beyond the end: with the next
// line to come) and the reply says "Brenlo-Stream-From: N".
EndpointReply stream(const EndpointContext& context, EndpointRequest& request);
// POST /submit_output_zip/<task_id>: the output archive as a multipart form.
EndpointReply submit_output_zip(const EndpointContext& context, EndpointRequest& request);
// GET /download_output/<task_id>
EndpointReply download_output(const EndpointContext& context, EndpointRequest& request);
// POST /runners {"token"}: the runners seen in the last minute, by name,
// each with its labels, whether it is busy and since when it has been
// polling, and how many tasks are queued. Never an address, token or task.
EndpointReply runners(const EndpointContext& context, EndpointRequest& request);
// GET /metrics: the counts in the Prometheus text format; no token, and
// nothing in it names a task or a token.
EndpointReply metrics(const EndpointContext& context, EndpointRequest& request);
// GET /healthz: 200 {"status": "ok"} when the task store answers (a load
// balancer's health check), else 503 {"error": "Task store unreachable"}.
EndpointReply healthz(const EndpointContext& context, EndpointRequest& request);

}  // namespace brenlo::server
