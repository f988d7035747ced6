// The web page: signing in with a token, the token's tasks, one task's
// record and live output, the runners and the queue. It talks to the same
// endpoints as the command line, with the token in each request's body;
// the token is kept in this tab's sessionStorage only. Program output is
// only ever put on the page as text (textContent). Runs on the page's one
// thread.
import {
  BLOCK_LINES, MAX_SCROLL_HEIGHT, LineCache, is_terminal_marker, read_stream, scroll_for_line, shown_line,
  view_range,
} from "./output_window.mjs";
import { record_items } from "./task_record.mjs";

const TOKEN_KEY = "brenlo-token";
const TASK_POLL_MS = 2000;
const RUNNER_POLL_MS = 5000;
const FINISHED = new Set(["done", "failed", "cancelled", "lost"]);

const $ = (id) => document.getElementById(id);

function token() {
  return sessionStorage.getItem(TOKEN_KEY);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A request with the token in its JSON body, as the command line sends it.
async function post(path, token_text = token()) {
  let response;
  try {
    response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token: token_text }),
      cache: "no-store",
      credentials: "omit",
      referrerPolicy: "no-referrer",
    });
  } catch {
    return { status: 0, body: null };
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  return { status: response.status, body };
}

// The message of a refused request, in the command line's words; `what`
// names the request.
function refusal(reply, what, task_id) {
  const error = reply.body && typeof reply.body.error === "string" ? reply.body.error : "";
  if (reply.status === 0) return "❌ Cannot reach the server";
  if (reply.status === 403) return "❌ Unauthorized: the server does not accept your token";
  if (reply.status === 404 && error === "Unknown task" && task_id) return `❌ Unknown task: ${task_id}`;
  if (reply.status === 404) return `❌ The server does not support ${what} (it answers 404)`;
  if (error) return `❌ Error while asking for ${what}: ${error}`;
  return `❌ Error while asking for ${what}: HTTP status ${reply.status}`;
}

function run_time_text(seconds) {
  if (typeof seconds !== "number") return "-";
  const value = Math.max(0, seconds);
  if (value < 60) return `${value.toFixed(1)}s`;
  const whole = Math.floor(value);
  const two = (n) => String(n).padStart(2, "0");
  if (whole < 3600) return `${Math.floor(whole / 60)}m ${two(whole % 60)}s`;
  return `${Math.floor(whole / 3600)}h ${two(Math.floor(whole / 60) % 60)}m`;
}

function time_text(iso) {
  if (typeof iso !== "string") return "-";
  return iso.replace("T", " ").replace(/\.\d+Z$/, "Z").replace(/Z$/, " UTC");
}

function text_or_dash(value) {
  return typeof value === "string" && value !== "" ? value : "-";
}

// A table cell; `label` names its column where a narrow window stacks the cells.
function cell(row, text, class_name, label) {
  const td = row.insertCell();
  td.textContent = text;
  if (class_name) td.className = class_name;
  if (label) td.dataset.label = label;
  return td;
}

function state_badge(element, state) {
  element.textContent = state || "-";
  element.className = `state state-${state}`;
}

function is_task_id(text) {
  return /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(text);
}

// What the page is showing; a new view stops the old one's timers and streams.
let current = null;

class View {
  constructor() {
    this.stopped = false;
    this.timers = [];
    this.controllers = new Set();
  }
  every(ms, task) {
    const tick = async () => {
      if (this.stopped) return;
      await task();
      if (!this.stopped) this.timers.push(setTimeout(tick, ms));
    };
    tick();
  }
  controller() {
    const controller = new AbortController();
    this.controllers.add(controller);
    return controller;
  }
  stop() {
    this.stopped = true;
    for (const timer of this.timers) clearTimeout(timer);
    for (const controller of this.controllers) controller.abort();
  }
}

function show(section) {
  for (const id of ["sign-in", "tasks-view", "task-view"]) $(id).hidden = id !== section;
  $("nav").hidden = section === "sign-in";
}

function sign_out(message = "") {
  sessionStorage.removeItem(TOKEN_KEY);
  if (current) current.stop();
  current = null;
  $("token").value = "";
  $("sign-in-error").textContent = message;
  show("sign-in");
  $("token").focus();
}

// ---- the task list and the runners

class TasksView extends View {
  start() {
    show("tasks-view");
    document.title = "Tasks · brenlo";
    this.tasks = null;
    this.every(TASK_POLL_MS, () => this.poll_tasks());
    this.every(RUNNER_POLL_MS, () => this.poll_runners());
    this.on_filter = () => this.render_tasks();
    $("state-filter").addEventListener("change", this.on_filter);
  }
  stop() {
    super.stop();
    $("state-filter").removeEventListener("change", this.on_filter);
  }

  async poll_tasks() {
    const reply = await post("/status");
    if (this.stopped) return;
    if (reply.status === 403) return sign_out(refusal(reply, "task status"));
    if (reply.status !== 200 || !reply.body || !Array.isArray(reply.body.tasks)) {
      $("tasks-error").textContent = refusal(reply, "task status");
      return;
    }
    $("tasks-error").textContent = "";
    this.tasks = reply.body.tasks;
    this.render_tasks();
  }

  render_tasks() {
    if (!this.tasks) return;
    const wanted = $("state-filter").value;
    const tasks = this.tasks
      .filter((task) => !wanted || task.state === wanted)
      .sort((a, b) => String(b.submitted_at || "").localeCompare(String(a.submitted_at || "")));
    const body = $("tasks").tBodies[0];
    const rows = [];
    for (const task of tasks) {
      const row = document.createElement("tr");
      row.dataset.task = task.task_id;
      const link = document.createElement("a");
      link.href = `#/task/${encodeURIComponent(task.task_id)}`;
      link.textContent = task.task_id;
      cell(row, "", "id", "Task").append(link);
      const badge = document.createElement("span");
      state_badge(badge, task.state);
      cell(row, "", "state-cell", "State").append(badge);
      cell(row, text_or_dash(task.runner), "", "Runner");
      cell(row, time_text(task.submitted_at), "", "Submitted");
      cell(row, run_time_text(task.seconds), "", "Run time");
      rows.push(row);
    }
    // Keyboard focus stays on the link it was on.
    const focused = document.activeElement && document.activeElement.closest("tr");
    const focused_id = focused && focused.dataset.task;
    body.replaceChildren(...rows);
    if (focused_id) {
      const again = body.querySelector(`tr[data-task="${CSS.escape(focused_id)}"] a`);
      if (again) again.focus();
    }
    $("tasks-empty").hidden = tasks.length > 0;
  }

  async poll_runners() {
    if (this.stop_runners) return;
    const reply = await post("/runners");
    if (this.stopped) return;
    if (reply.status === 404) {
      // A server that does not list runners: the section stays hidden.
      $("runners-view").hidden = true;
      this.stop_runners = true;
      return;
    }
    if (reply.status !== 200 || !reply.body || !Array.isArray(reply.body.runners)) return;
    $("runners-view").hidden = false;
    const runners = reply.body.runners;
    const queued = Number.isInteger(reply.body.queued) ? reply.body.queued : 0;
    $("queue").textContent = `Queue: ${queued} ${queued === 1 ? "task" : "tasks"} waiting for a runner.`;
    const rows = runners.map((runner) => {
      const row = document.createElement("tr");
      cell(row, text_or_dash(runner.name), "mono", "Runner");
      cell(row, Array.isArray(runner.labels) && runner.labels.length ? runner.labels.join(", ") : "-", "", "Labels");
      cell(row, runner.busy ? "busy" : "idle", runner.busy ? "busy" : "idle", "State");
      cell(row, time_text(runner.since), "", "Seen since");
      return row;
    });
    $("runners").tBodies[0].replaceChildren(...rows);
    $("runners-empty").hidden = runners.length > 0;
  }

}

// ---- one task

class TaskView extends View {
  constructor(id) {
    super();
    this.id = id;
  }

  start() {
    show("task-view");
    document.title = `Task ${this.id} · brenlo`;
    $("task-id").textContent = this.id;
    $("task-state").textContent = "";
    $("task-state").className = "state";
    $("task-error").textContent = "";
    $("task-body").hidden = true;
    $("attach-line").textContent = `brenlo attach ${this.id}`;
    $("copy-result").textContent = "";
    $("cancel-result").textContent = "";
    $("cancel-confirm").hidden = true;
    $("download").hidden = true;
    $("download").href = `/download_output/${encodeURIComponent(this.id)}`;
    $("download").setAttribute("download", "output.zip");
    this.output = null;
    this.listen($("cancel"), "click", () => this.ask_cancel());
    this.listen($("cancel-no"), "click", () => this.keep());
    this.listen($("cancel-yes"), "click", () => this.cancel());
    this.listen($("copy-attach"), "click", () => this.copy());
    if (!is_task_id(this.id)) {
      $("task-error").textContent = `❌ Unknown task: ${this.id}`;
      return;
    }
    this.every(TASK_POLL_MS, () => this.poll());
  }

  listen(element, type, handler) {
    element.addEventListener(type, handler);
    (this.listeners ||= []).push([element, type, handler]);
  }

  stop() {
    super.stop();
    for (const [element, type, handler] of this.listeners || []) element.removeEventListener(type, handler);
    if (this.output) this.output.stop();
  }

  async poll() {
    if (this.finished_seen) return;
    const reply = await post(`/status/${encodeURIComponent(this.id)}`);
    if (this.stopped) return;
    if (reply.status === 403) return sign_out(refusal(reply, "task status", this.id));
    if (reply.status !== 200 || !reply.body) {
      // Another token's task is answered as an unknown one: nothing of it is shown.
      $("task-error").textContent = refusal(reply, "task status", this.id);
      if (!this.output) $("task-body").hidden = true;
      return;
    }
    $("task-error").textContent = "";
    $("task-body").hidden = false;
    this.render(reply.body);
    if (!this.output) {
      this.output = new OutputView($("output"), this.id, this);
      this.output.start();
    }
    if (FINISHED.has(reply.body.state)) {
      this.finished_seen = true;
      this.check_download();
    }
  }

  render(task) {
    state_badge($("task-state"), task.state);
    const record = $("task-record");
    const items = [];
    for (const { label, text, mono } of record_items(task)) {
      const dt = document.createElement("dt");
      dt.textContent = label;
      const dd = document.createElement("dd");
      dd.textContent = text;
      if (mono) dd.className = "mono";
      items.push(dt, dd);
    }
    record.replaceChildren(...items);
    const times = [];
    const step = (text) => {
      const li = document.createElement("li");
      li.textContent = text;
      times.push(li);
    };
    step(`queued — submitted ${time_text(task.submitted_at)}`);
    if (task.state === "queued" && Number.isInteger(task.ahead)) {
      step(`waiting: ${task.ahead} ${task.ahead === 1 ? "task" : "tasks"} ahead`);
    }
    if (task.started_at) step(`running — since ${time_text(task.started_at)}${task.runner ? ` on ${task.runner}` : ""}`);
    if (FINISHED.has(task.state)) {
      step(`${task.state} — ${time_text(task.finished_at)}, after ${run_time_text(task.seconds)}`);
    } else if (task.state === "running") {
      step(`run time so far: ${run_time_text(task.seconds)}`);
    }
    $("task-times").replaceChildren(...times);
    $("cancel").hidden = FINISHED.has(task.state) || !$("cancel-confirm").hidden;
    if (FINISHED.has(task.state)) $("cancel-confirm").hidden = true;
  }

  async check_download() {
    try {
      const response = await fetch($("download").href, { method: "HEAD", cache: "no-store" });
      if (!this.stopped) $("download").hidden = !response.ok;
    } catch {
      // No archive to offer.
    }
  }

  output_done() {
    this.check_download();
  }

  ask_cancel() {
    $("cancel").hidden = true;
    $("cancel-confirm").hidden = false;
    // The safe answer has the focus: Enter alone cancels nothing.
    $("cancel-no").focus();
  }

  keep() {
    $("cancel-confirm").hidden = true;
    $("cancel").hidden = false;
    $("cancel").focus();
  }

  async cancel() {
    $("cancel-confirm").hidden = true;
    const reply = await post(`/cancel/${encodeURIComponent(this.id)}`);
    if (this.stopped) return;
    const state = reply.body && reply.body.state;
    let message;
    if (reply.status === 200 && state === "cancelled") message = `✅ Task cancelled: ${this.id}`;
    else if (reply.status === 200 && state === "cancelling") message = `✅ Cancel requested: ${this.id} (its runner is stopping it)`;
    else if (reply.status === 409) message = `❌ Task already finished: ${this.id}`;
    else message = refusal(reply, "cancelling tasks", this.id);
    $("cancel-result").textContent = message;
    if (reply.status === 403) sign_out(message);
  }

  async copy() {
    const text = $("attach-line").textContent;
    try {
      await navigator.clipboard.writeText(text);
      $("copy-result").textContent = "Copied";
    } catch {
      const range = document.createRange();
      range.selectNodeContents($("attach-line"));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      $("copy-result").textContent = "Selected: press Ctrl+C to copy";
    }
  }
}

// ---- the output window

// The task's output in a scrolled box: the live stream adds lines at the
// end; only the rows in view (and a margin) exist as elements, and only a
// bounded cache of lines is held; lines scrolled back to are fetched again
// from the stream, from their number on.
class OutputView {
  constructor(box, id, task_view) {
    this.box = box;
    this.spacer = box.querySelector(".spacer");
    this.rows = box.querySelector(".rows");
    this.id = id;
    this.task_view = task_view;
    this.cache = new LineCache();
    this.follow = true;
    this.finished = false;
    this.stopped = false;
    this.loading = new Map();  // block start -> the fetch's controller
    this.retry_after = new Map();  // block start -> time before which it is not asked for again
    this.controllers = new Set();
    this.scheduled = false;
    this.row_height = 20;
  }

  start() {
    this.rows.replaceChildren();
    this.spacer.style.height = "0px";
    this.box.scrollTop = 0;
    this.measure();
    this.on_scroll = () => {
      const bottom = this.box.scrollTop + this.box.clientHeight >= this.box.scrollHeight - this.row_height;
      this.follow = bottom;
      this.schedule();
    };
    this.on_resize = () => this.schedule();
    this.box.addEventListener("scroll", this.on_scroll, { passive: true });
    window.addEventListener("resize", this.on_resize);
    this.on_start = () => this.jump(0);
    this.on_end = () => this.jump(Infinity);
    $("to-start").addEventListener("click", this.on_start);
    $("to-end").addEventListener("click", this.on_end);
    this.live();
  }

  stop() {
    this.stopped = true;
    for (const controller of this.controllers) controller.abort();
    clearTimeout(this.retry_timer);
    this.box.removeEventListener("scroll", this.on_scroll);
    window.removeEventListener("resize", this.on_resize);
    $("to-start").removeEventListener("click", this.on_start);
    $("to-end").removeEventListener("click", this.on_end);
    this.rows.replaceChildren();
  }

  measure() {
    const probe = document.createElement("div");
    probe.className = "row";
    probe.textContent = "x";
    this.rows.append(probe);
    const height = probe.getBoundingClientRect().height;
    probe.remove();
    if (height > 0) this.row_height = height;
  }

  controller() {
    const controller = new AbortController();
    this.controllers.add(controller);
    return controller;
  }

  // Follows the stream from the first line on, again from the next line
  // after a broken connection, until a terminal marker.
  async live() {
    let delay = 500;
    while (!this.stopped && !this.finished) {
      const controller = this.controller();
      const from = this.cache.total;
      let ended = false;
      try {
        const query = from > 0 ? `?from=${from}` : "";
        const response = await fetch(`/stream/${encodeURIComponent(this.id)}${query}`, {
          signal: controller.signal, cache: "no-store",
        });
        if (response.ok) {
          ({ ended } = await read_stream(response, from, (lines) => {
            for (const line of lines) {
              if (this.finished) break;
              this.cache.append(line);
              if (shown_line(line).kind === "output") this.task_view.output_done();
              if (is_terminal_marker(line)) this.finished = true;
            }
            this.schedule();
            return !this.finished && !this.stopped;
          }));
          delay = 500;
        }
      } catch {
        // Aborted, or the connection broke: asked for again below.
      } finally {
        this.controllers.delete(controller);
        controller.abort();
      }
      if (this.finished || this.stopped) break;
      // A stream that ended with no terminal marker: a task the server
      // knows no output of, or one whose output stopped.
      if (ended && this.task_view.finished_seen && this.cache.total === from) break;
      await sleep(delay);
      delay = Math.min(delay * 2, 10000);
    }
    this.schedule();
  }

  schedule() {
    if (this.scheduled || this.stopped) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      if (!this.stopped) this.render();
    });
  }

  jump(index) {
    const total = this.cache.total;
    const view = this.box.clientHeight;
    this.follow = index === Infinity;
    const top = this.follow ? this.box.scrollHeight
      : scroll_for_line({ index, viewHeight: view, rowHeight: this.row_height, total });
    this.box.scrollTop = top;
    this.render();
    this.box.focus();
  }

  render() {
    const total = this.cache.total;
    const height = Math.min(total * this.row_height, MAX_SCROLL_HEIGHT);
    this.spacer.style.height = `${height}px`;
    if (this.follow) this.box.scrollTop = this.box.scrollHeight;
    const range = view_range({
      scrollTop: this.box.scrollTop, viewHeight: this.box.clientHeight, rowHeight: this.row_height, total,
    });
    this.rows.style.top = `${range.top}px`;
    this.cache.view(range.first, range.last);
    const wanted = range.last - range.first;
    while (this.rows.childElementCount > wanted) this.rows.lastElementChild.remove();
    while (this.rows.childElementCount < wanted) this.rows.append(document.createElement("div"));
    let row = this.rows.firstElementChild;
    for (let index = range.first; index < range.last; index += 1, row = row.nextElementSibling) {
      const line = this.cache.get(index);
      const shown = line === undefined ? { text: "…", kind: "pending" } : shown_line(line);
      if (row.textContent !== shown.text) row.textContent = shown.text;
      const class_name = `row ${shown.kind}`;
      if (row.className !== class_name) row.className = class_name;
      row.dataset.line = String(index + 1);
    }
    $("line-count").textContent = `${total.toLocaleString("en")} ${total === 1 ? "line" : "lines"}`;
    this.fetch_missing(range.first, range.last);
  }

  fetch_missing(first, last) {
    // Blocks scrolled past while their lines were on the way are not waited for.
    for (const [start, controller] of this.loading) {
      if (start + BLOCK_LINES <= first || start >= last) controller.abort();
    }
    const now = Date.now();
    for (const start of this.cache.missing(first, last)) {
      if (this.loading.has(start)) continue;
      const retry = this.retry_after.get(start) || 0;
      if (retry > now) {
        if (!this.retry_timer) {
          this.retry_timer = setTimeout(() => {
            this.retry_timer = null;
            this.schedule();
          }, retry - now);
        }
        continue;
      }
      if (this.loading.size >= 2) break;
      this.load_block(start);
    }
  }

  // Fetches the lines of the block from `start` on: the stream from that
  // line, read as far as the lines known so far, then closed.
  async load_block(start) {
    const controller = this.controller();
    this.loading.set(start, controller);
    const wanted = Math.min(BLOCK_LINES, this.cache.total - start);
    const got = [];
    let aborted = false;
    try {
      const response = await fetch(`/stream/${encodeURIComponent(this.id)}?from=${start}`, {
        signal: controller.signal, cache: "no-store",
      });
      if (response.ok) {
        await read_stream(response, start, (lines) => {
          got.push(...lines);
          return got.length < wanted;
        });
      }
    } catch {
      // Asked for again a little later, or when scrolled to again.
      aborted = controller.signal.aborted;
    } finally {
      this.controllers.delete(controller);
      controller.abort();
    }
    this.loading.delete(start);
    if (this.stopped) return;
    this.cache.fill(start, got.slice(0, BLOCK_LINES));
    if (!this.cache.complete(start) && !aborted) this.retry_after.set(start, Date.now() + 2000);
    this.schedule();
  }
}

// ---- sign-in and navigation

async function sign_in(event) {
  event.preventDefault();
  const candidate = $("token").value;
  $("sign-in-error").textContent = "";
  const reply = await post("/status", candidate);
  if (reply.status !== 200) {
    $("sign-in-error").textContent = refusal(reply, "task status");
    $("token").select();
    return;
  }
  sessionStorage.setItem(TOKEN_KEY, candidate);
  $("token").value = "";
  route();
}

function route() {
  if (current) current.stop();
  current = null;
  if (!token()) {
    show("sign-in");
    $("token").focus();
    return;
  }
  const match = /^#\/task\/([^/]+)$/.exec(location.hash);
  current = match ? new TaskView(decodeURIComponent(match[1])) : new TasksView();
  current.start();
}

$("sign-in-form").addEventListener("submit", sign_in);
$("sign-out").addEventListener("click", () => sign_out());
window.addEventListener("hashchange", route);
route();
