// Runs the scenario the native test names and reports what the page saw through `report`.
import { invoke, listen } from "/assets/bridge.js";

const settle = (promise) =>
  promise.then(
    (value) => ({ status: "resolved", value }),
    (reason) => ({ status: "rejected", type: typeof reason, isError: reason instanceof Error, reason }),
  );

async function events() {
  let batches = 0;
  let burstBatches = 0;
  const dispatch = window.__meridane.dispatch;
  window.__meridane.dispatch = (batch) => {
    batches += 1;
    if (batch.some(([, e]) => e.app_id === "burst")) burstBatches += 1;
    dispatch(batch);
  };
  const first = [];
  const second = [];
  listen("install-progress", (e) => first.push(e));
  const unlisten = listen("install-progress", (e) => second.push(e));
  const ignored = [];
  listen("other-event", (e) => ignored.push(e));

  const waitFor = async (count) => {
    const deadline = Date.now() + 60_000;
    while (first.length < count && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  // Producers on worker threads, as fast as they can.
  const total = await invoke("start_events");
  await waitFor(total);
  // A burst emitted within one turn of the main loop.
  const burst = await invoke("burst");
  await waitFor(total + burst);
  unlisten();

  // Each producer numbers its events 0, 1, 2… under its own app_id.
  const next = new Map();
  let ordered = true;
  for (const { app_id, progress } of first) {
    const expected = next.get(app_id) ?? 0;
    if (progress !== expected) ordered = false;
    next.set(app_id, expected + 1);
  }
  const same = second.length === first.length && second.every((e, i) => e === first[i]);
  return { received: first.length, ordered, bothListeners: same, batches, burstBatches, ignored: ignored.length };
}

async function replies() {
  const names = ["echo", "refuse", "throw", "drop", "twice", "nope"];
  const outcomes = await Promise.all(names.map((n) => settle(invoke(n, { n }))));
  const malformed = await window.webkit.messageHandlers.ipc.postMessage("{");
  return { outcomes: Object.fromEntries(names.map((n, i) => [n, outcomes[i]])), malformed };
}

const scenarios = { events, replies };

const name = await invoke("scenario");
let result;
try {
  result = await scenarios[name]();
} catch (error) {
  result = { failed: String(error) };
}
await invoke("report", { result: JSON.stringify(result) });
