// The page's output window logic under Node (node --test): line splitting,
// the markers, the bounded line cache, the scrolled view's rows and the
// stream reader's resume.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  LineCache, LineSplitter, is_terminal_marker, read_stream, scroll_for_line, shown_line, view_range,
} from "../../server/web/output_window.mjs";

test("records are split at \\n however the text arrives", () => {
  const splitter = new LineSplitter();
  assert.deepEqual(splitter.feed("a\nb"), ["a"]);
  assert.deepEqual(splitter.feed(""), []);
  assert.deepEqual(splitter.feed("c\r\n\nd\n"), ["bc", "", "d"]);
  assert.deepEqual(splitter.feed("half"), []);
  assert.deepEqual(splitter.finish(), []);
});

test("markers are shown in the command line's words, other lines as they are", () => {
  const cases = [
    ["[TASK_DONE]", "✅ Task finished successfully", "done"],
    ["  [TASK_FAILED]\u00a0", "❌ Task failed", "failed"],
    ["[OUTPUT_DONE]", "📦 Output ZIP uploaded by Runner", "output"],
    ["<script>alert(1)</script>", "<script>alert(1)</script>", "line"],
    ["  indented", "  indented", "line"],
    ["[TASK_DONE] and more", "[TASK_DONE] and more", "line"],
  ];
  for (const [line, text, kind] of cases) assert.deepEqual(shown_line(line), { text, kind }, line);
  assert.equal(is_terminal_marker("\t[TASK_DONE]"), true);
  assert.equal(is_terminal_marker("[OUTPUT_DONE]"), false);
});

test("the cache holds a bounded number of lines however many arrive", () => {
  const cache = new LineCache({ blockLines: 10, maxBlocks: 4 });
  cache.view(0, 5);
  for (let i = 0; i < 1000; i += 1) cache.append(`line ${i}`);
  assert.equal(cache.total, 1000);
  assert.ok(cache.lines_held() <= 40, `${cache.lines_held()} held`);
  // The viewed block and the newest one stay.
  assert.equal(cache.get(3), "line 3");
  assert.equal(cache.get(999), "line 999");
  assert.equal(cache.get(500), undefined);
  assert.deepEqual(cache.missing(495, 512), [490, 500, 510]);
});

test("fetched blocks fill the cache up to the lines known", () => {
  const cache = new LineCache({ blockLines: 10, maxBlocks: 3 });
  for (let i = 0; i < 45; i += 1) cache.append(`l${i}`);
  cache.view(0, 10);
  assert.deepEqual(cache.missing(0, 45), [0, 10]);
  cache.fill(0, Array.from({ length: 10 }, (_, i) => `l${i}`));
  assert.deepEqual(cache.missing(0, 10), []);
  assert.equal(cache.get(0), "l0");
  // Lines beyond `total` are not taken.
  cache.fill(40, Array.from({ length: 10 }, (_, i) => `l${40 + i}`));
  assert.equal(cache.get(44), "l44");
  assert.equal(cache.get(46), undefined);
  assert.equal(cache.complete(40), true);
  assert.ok(cache.blocks.size <= 3);
  // A short block is incomplete and asked for again.
  const other = new LineCache({ blockLines: 10, maxBlocks: 3 });
  for (let i = 0; i < 40; i += 1) other.append("x");
  other.view(0, 10);
  other.fill(0, ["x", "x"]);
  assert.equal(other.complete(0), false);
});

test("the view shows the rows in sight plus a margin, and the ends are reachable", () => {
  const base = { viewHeight: 400, rowHeight: 20, overscan: 10 };
  let range = view_range({ ...base, scrollTop: 0, total: 200000 });
  assert.equal(range.first, 0);
  assert.equal(range.last, 30);
  assert.equal(range.top, 0);
  assert.equal(range.height, 4000000);
  range = view_range({ ...base, scrollTop: 2000, total: 200000 });
  assert.deepEqual([range.first, range.last, range.top], [90, 130, 1800]);
  // Past the tallest spacer the view is scaled and still reaches both ends.
  const scaled = { ...base, total: 10_000_000, maxHeight: 1_000_000 };
  range = view_range({ ...scaled, scrollTop: 0 });
  assert.equal(range.first, 0);
  assert.equal(range.height, 1_000_000);
  range = view_range({ ...scaled, scrollTop: 1_000_000 - 400 });
  assert.equal(range.last, 10_000_000);
  assert.ok(range.top + (range.last - range.first) * 20 <= 1_000_000 + 1e-6);
  const top = scroll_for_line({ ...scaled, index: 5_000_000 });
  range = view_range({ ...scaled, scrollTop: top });
  assert.ok(range.first <= 5_000_000 && 5_000_000 < range.last);
  assert.equal(scroll_for_line({ ...base, total: 100, index: 7 }), 140);
  // Fewer lines than fit: everything.
  range = view_range({ ...base, scrollTop: 0, total: 3 });
  assert.deepEqual([range.first, range.last], [0, 3]);
});

function reply(text, headers = {}, piece = 7) {
  const bytes = new TextEncoder().encode(text);
  const body = new ReadableStream({
    start(controller) {
      for (let at = 0; at < bytes.length; at += piece) controller.enqueue(bytes.slice(at, at + piece));
      controller.close();
    },
  });
  return new Response(body, { headers });
}

test("a stream from line N starts there, whether or not the server honours from", async () => {
  const all = Array.from({ length: 20 }, (_, i) => `line ${i} ü`).join("\n") + "\n";
  for (const honoured of [true, false]) {
    const text = honoured ? all.split("\n").slice(5).join("\n") : all;
    const seen = [];
    const result = await read_stream(reply(text, honoured ? { "Brenlo-Stream-From": "5" } : {}), 5, (lines, first) => {
      lines.forEach((line, i) => seen.push([first + i, line]));
    });
    assert.deepEqual(result, { next: 20, ended: true });
    assert.deepEqual(seen[0], [5, "line 5 ü"]);
    assert.deepEqual(seen.at(-1), [19, "line 19 ü"]);
    assert.equal(seen.length, 15);
  }
  // Reading stops when asked to.
  let count = 0;
  const stopped = await read_stream(reply(all, {}, 1000), 0, (lines) => {
    count += lines.length;
    return false;
  });
  assert.equal(stopped.ended, false);
  assert.equal(stopped.next, count);
});
