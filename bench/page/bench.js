// The page side of meridane-bench. Times nothing itself (performance.now() is clamped to 1 ms):
// it only makes the calls and counts the events; the native side holds the clock.
import { invoke, listen } from "/assets/bridge.js";

const mode = await invoke("bench_mode");

if (mode === "first-paint") {
  requestAnimationFrame(() => invoke("painted"));
} else {
  // Round trips, one after another: the next call leaves as soon as the previous one is back.
  const { warmup, rounds } = await invoke("roundtrip_plan");
  for (let i = 0; i < warmup + rounds; i += 1) await invoke("bench_echo");

  // Event throughput: count until every event has arrived.
  let batches = 0;
  const dispatch = window.__meridane.dispatch;
  window.__meridane.dispatch = (batch) => {
    batches += 1;
    dispatch(batch);
  };
  let received = 0;
  let done;
  const all = new Promise((resolve) => (done = resolve));
  let total = Infinity;
  listen("install-progress", () => {
    received += 1;
    if (received === total) done();
  });
  total = await invoke("start_events");
  if (received >= total) done();
  await all;
  await invoke("events_done", { batches });
}
