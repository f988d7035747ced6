// The task page's record fields under Node (node --test): which fields show,
// in which words, and that an environment is shown by its names only.
import assert from "node:assert/strict";
import { test } from "node:test";

import { duration_text, record_items } from "../../server/web/task_record.mjs";

const shown = (task) => record_items(task).map(({ label, text }) => [label, text]);

test("a task with needs shows them in the command line's words", () => {
  assert.deepEqual(shown({
    file: "main.py", image: "python:3.11-slim", ram: "4g", labels: ["gpu", "a100"], time_limit: 7200,
    arguments: ["--epochs", "3", "my data.csv", ""], environment_names: ["WANDB_MODE", "API_KEY"], runner: "gpu-box",
  }), [
    ["Start file", "main.py"], ["Image", "python:3.11-slim"], ["Memory", "4g"], ["Runs on", "gpu, a100"],
    ["Time limit", "2h"], ["Arguments", '["--epochs","3","my data.csv",""]'],
    ["Environment", "WANDB_MODE, API_KEY"], ["Runner", "gpu-box"],
  ]);
});

test("absent, null and empty fields are left out", () => {
  assert.deepEqual(shown({ file: "main.py", image: null, cpu: "", labels: [], arguments: [], gpu: undefined }),
                   [["Start file", "main.py"]]);
});

test("a field of the wrong type is left out rather than shown wrongly", () => {
  assert.deepEqual(shown({ time_limit: "soon", labels: "gpu", environment_names: {}, arguments: "x" }), []);
});

test("time limits are written as the command line writes them", () => {
  for (const [seconds, text] of [[7200, "2h"], [5400, "90m"], [45, "45s"], [3601, "3601s"], [0, "0h"]])
    assert.equal(duration_text(seconds), text);
});

test("the fixed-width fields are the file, image, arguments and environment names", () => {
  const mono = record_items({ file: "a", image: "b", cpu: "2", arguments: ["x"], environment_names: ["E"] })
    .filter((item) => item.mono).map((item) => item.label);
  assert.deepEqual(mono, ["Start file", "Image", "Arguments", "Environment"]);
});
