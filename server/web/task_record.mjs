// What the task page shows of a task's record (the reply of /status/<id>):
// label and text of each field, in the command line's order and words.
// Environment values are never in the reply; their names are shown. Pure
// functions, tested under Node; called on the page's one thread.

// A time limit in whole seconds as the command line writes it: 2h, 90m, 45s.
export function duration_text(seconds) {
  if (seconds % 3600 === 0) return `${seconds / 3600}h`;
  if (seconds % 60 === 0) return `${seconds / 60}m`;
  return `${seconds}s`;
}

const text_list = (value, separator) =>
  Array.isArray(value) ? value.filter((item) => typeof item === "string").join(separator) : undefined;

// [key, label, how the value is shown, whether in a fixed-width font]
const FIELDS = [
  ["file", "Start file", String, true],
  ["image", "Image", String, true],
  ["cpu", "CPU", String, false],
  ["ram", "Memory", String, false],
  ["shm_size", "Shared memory", String, false],
  ["gpu", "GPU", String, false],
  ["labels", "Runs on", (value) => text_list(value, ", "), false],
  ["time_limit", "Time limit", (value) => (Number.isInteger(value) && value >= 0 ? duration_text(value) : undefined), false],
  // Each argument as a JSON string, so that spaces, quotes and empty ones show.
  ["arguments", "Arguments", (value) => (Array.isArray(value) ? JSON.stringify(value) : undefined), true],
  ["environment_names", "Environment", (value) => text_list(value, ", "), true],
  ["runner", "Runner", String, false],
];

// The fields present in `task`: [{label, text, mono}], absent and empty ones left out.
export function record_items(task) {
  const items = [];
  for (const [key, label, show, mono] of FIELDS) {
    const value = task[key];
    if (value === undefined || value === null) continue;
    const text = show(value);
    if (text === undefined || text === "" || text === "[]") continue;
    items.push({ label, text, mono });
  }
  return items;
}
