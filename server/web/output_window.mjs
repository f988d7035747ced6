// The output window's logic, free of the page: how a task's lines are split
// out of its stream, how the end markers are shown, the bounded cache of
// lines (a few thousand at most, whatever the output's length), and which
// lines a scrolled view shows. The page (app.mjs) puts it on screen; the
// tests run it under Node (tests/web/). Runs on the page's one thread.

// Lines are fetched and kept in blocks of this many.
export const BLOCK_LINES = 500;
// Blocks kept at most: the window never holds more lines than this.
export const MAX_BLOCKS = 12;
// The tallest spacer put in a scrolled box: browsers cap an element's
// height (Firefox near 17.9 million pixels), so a longer output is scaled.
export const MAX_SCROLL_HEIGHT = 10_000_000;

const OUTPUT_DONE = "[OUTPUT_DONE]";
const TASK_DONE = "[TASK_DONE]";
const TASK_FAILED = "[TASK_FAILED]";

// The white space that the command line trims before it compares a line
// with the markers.
const EDGE_SPACE =
  /^[\t\n\v\f\r\x1c-\x1f \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r\x1c-\x1f \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;

export function trim_space(text) {
  return text.replace(EDGE_SPACE, "");
}

// Whether a stream line ends the task's output.
export function is_terminal_marker(line) {
  const message = trim_space(line);
  return message === TASK_DONE || message === TASK_FAILED;
}

// How a stream line is shown: the markers as the command line words them,
// every other line as it is. `kind` is "line", "output", "done" or "failed".
export function shown_line(line) {
  const message = trim_space(line);
  if (message === TASK_DONE) return { text: "✅ Task finished successfully", kind: "done" };
  if (message === TASK_FAILED) return { text: "❌ Task failed", kind: "failed" };
  if (message === OUTPUT_DONE) return { text: "📦 Output ZIP uploaded by Runner", kind: "output" };
  return { text: line, kind: "line" };
}

// Splits a stream's text, as it arrives in pieces, into its records (each
// ended by "\n"; a "\r" before it is dropped).
export class LineSplitter {
  constructor() {
    this.rest = "";
  }
  // The records completed by `text`.
  feed(text) {
    const parts = (this.rest + text).split("\n");
    this.rest = parts.pop();
    return parts.map((line) => (line.endsWith("\r") ? line.slice(0, -1) : line));
  }
  // What is left when the stream has ended: a record without its "\n" (a
  // stream that broke off mid-line) is dropped, since it is sent again whole.
  finish() {
    this.rest = "";
    return [];
  }
}

// The lines of one task's output that the page holds: `total` lines are
// known to exist, of which at most MAX_BLOCKS blocks are kept. Blocks that
// are neither being viewed nor the newest go first, the least recently used
// of them.
export class LineCache {
  constructor({ blockLines = BLOCK_LINES, maxBlocks = MAX_BLOCKS } = {}) {
    this.blockLines = blockLines;
    this.maxBlocks = maxBlocks;
    this.total = 0;
    this.blocks = new Map();  // first line of the block -> { lines: sparse array, filled, used }
    this.clock = 0;
    this.keep = [0, 0];  // the lines being viewed: [first, last)
  }

  block_start(index) {
    return index - (index % this.blockLines);
  }

  block_for(start, create) {
    let block = this.blocks.get(start);
    if (!block && create) {
      block = { lines: new Array(this.blockLines), filled: 0, used: 0 };
      this.blocks.set(start, block);
    }
    if (block) block.used = ++this.clock;
    return block;
  }

  put(index, line) {
    const block = this.block_for(this.block_start(index), true);
    const at = index % this.blockLines;
    if (block.lines[at] === undefined) block.filled += 1;
    block.lines[at] = line;
  }

  // A line that the live stream brought: it is line number `total`.
  append(line) {
    this.put(this.total, line);
    this.total += 1;
    this.evict();
  }

  // Lines fetched from line `start` on; those past `total` are not known yet.
  fill(start, lines) {
    const end = Math.min(this.total, start + lines.length);
    for (let index = start; index < end; index += 1) this.put(index, lines[index - start]);
    this.evict();
  }

  // The line at `index`, or undefined while it is not held.
  get(index) {
    const block = this.blocks.get(this.block_start(index));
    return block ? block.lines[index % this.blockLines] : undefined;
  }

  // Whether every known line of the block that begins at `start` is held.
  complete(start) {
    const block = this.blocks.get(start);
    return block !== undefined && block.filled >= Math.min(this.blockLines, this.total - start);
  }

  // The first lines of the blocks that lines [first, last) need and that
  // are not complete.
  missing(first, last) {
    const starts = [];
    for (let start = this.block_start(first); start < Math.min(last, this.total); start += this.blockLines) {
      if (!this.complete(start)) starts.push(start);
    }
    return starts;
  }

  // Marks lines [first, last) as being viewed: their blocks stay.
  view(first, last) {
    this.keep = [first, last];
    for (let start = this.block_start(first); start < last; start += this.blockLines) this.block_for(start, false);
    this.evict();
  }

  lines_held() {
    let held = 0;
    for (const block of this.blocks.values()) held += block.filled;
    return held;
  }

  evict() {
    if (this.blocks.size <= this.maxBlocks) return;
    const newest = this.total > 0 ? this.block_start(this.total - 1) : 0;
    const [first, last] = this.keep;
    const candidates = [...this.blocks.entries()]
      .filter(([start]) => start !== newest && !(start < last && start + this.blockLines > first))
      .sort((a, b) => a[1].used - b[1].used);
    for (const [start] of candidates) {
      if (this.blocks.size <= this.maxBlocks) break;
      this.blocks.delete(start);
    }
  }
}

// Which lines a scrolled box shows. The box holds a spacer of `height`
// pixels (the whole output at `rowHeight` each, scaled down past
// MAX_SCROLL_HEIGHT) and, `top` pixels down it, the rows [first, last).
export function view_range({ scrollTop, viewHeight, rowHeight, total, overscan = 50, maxHeight = MAX_SCROLL_HEIGHT }) {
  const full = total * rowHeight;
  const height = Math.min(full, maxHeight);
  let topLine;
  if (full <= maxHeight || height <= viewHeight) {
    topLine = scrollTop / rowHeight;
  } else {
    const fraction = Math.min(1, Math.max(0, scrollTop / (height - viewHeight)));
    topLine = fraction * Math.max(0, total - viewHeight / rowHeight);
  }
  topLine = Math.min(Math.max(0, topLine), total);
  const first = Math.max(0, Math.floor(topLine) - overscan);
  const last = Math.min(total, Math.ceil(topLine + viewHeight / rowHeight) + overscan);
  const top = scrollTop - (topLine - first) * rowHeight;
  return { first, last, top, height };
}

// The scroll position that shows line `index` at the top of the box.
export function scroll_for_line({ index, viewHeight, rowHeight, total, maxHeight = MAX_SCROLL_HEIGHT }) {
  const full = total * rowHeight;
  const height = Math.min(full, maxHeight);
  if (full <= maxHeight || height <= viewHeight) return index * rowHeight;
  const lines = Math.max(1, total - viewHeight / rowHeight);
  return Math.min(1, index / lines) * (height - viewHeight);
}

// Reads a stream reply (a fetch Response) asked for from line `from`,
// handing `on_lines` each piece's lines numbered from `from` on, until the
// stream ends or `on_lines` returns false. A server that does not honour
// "from" (no Brenlo-Stream-From header in its reply) starts at line 0: the
// records before `from` are skipped here. Returns the number of the line
// after the last one handed over, and whether the stream ended by itself.
export async function read_stream(response, from, on_lines) {
  let skip = response.headers.get("Brenlo-Stream-From") === String(from) ? 0 : from;
  let next = from;
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  const splitter = new LineSplitter();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) {
        splitter.finish();
        return { next, ended: true };
      }
      let lines = splitter.feed(decoder.decode(value, { stream: true }));
      if (skip > 0) {
        const dropped = Math.min(skip, lines.length);
        lines = lines.slice(dropped);
        skip -= dropped;
      }
      if (lines.length === 0) continue;
      const go_on = on_lines(lines, next);
      next += lines.length;
      if (go_on === false) return { next, ended: false };
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}
