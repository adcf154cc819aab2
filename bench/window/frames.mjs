// The real window during a full-speed install, through the E2E harness: frame intervals seen by
// the page, install-progress events delivered to it, and the memory of the launcher's whole
// process tree, idle and while the archive downloads. Run by bench/window/run.sh, which starts
// the display, the driver and the download service with a large Torvane published.
//
//   node bench/window/frames.mjs --default|--no-dmabuf [--repaint-cost] [--download-only]
//
// --download-only: the install's figures alone (rate, frames, CPU), for the repeats that run.sh
// takes the best rate of.
//
// Clocks: the page stamps frames and events with timeOrigin + rAF/performance.now(), which
// WebKit clamps to whole milliseconds; good enough for intervals near 16.7 ms and a 50 ms goal.
// Node stamps its memory samples with Date.now(); both are wall-clock milliseconds.
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { repoRoot } from "../../tests/e2e/lib/launcher.mjs";
import { processTree, startLauncherWithEnv } from "../../tests/e2e/lib/launcher-env.mjs";
import { waitFor } from "../../tests/e2e/lib/wait.mjs";

const IDLE_MS = 3_000;
const HOVER_MS = 1_500; // the card's longest hover transition is 500 ms
const IDLE_CPU_MS = 20_000;
const SAMPLE_MS = 250;
const USER_HZ = 100;

// --- the process tree ------------------------------------------------------------------------

async function readStat(pid) {
  const text = await readFile(`/proc/${pid}/stat`, "utf8").catch(() => null);
  if (text === null) return null;
  const close = text.lastIndexOf(")");
  const fields = text.slice(close + 2).split(" ");
  return {
    comm: text.slice(text.indexOf("(") + 1, close),
    cpuTicks: Number(fields[11]) + Number(fields[12]), // utime + stime
  };
}

async function pssKiB(pid) {
  const text = await readFile(`/proc/${pid}/smaps_rollup`, "utf8").catch(() => null);
  const m = text?.match(/^Pss:\s+(\d+) kB/m);
  return m ? Number(m[1]) : null;
}

// PSS and CPU time of every process in the tree, by name. Reading PSS walks a process's whole
// memory map under its lock, which slows the download thread beside it: without PSS, only the
// CPU time is read.
async function sampleTree(rootPid, { pss: withPss = true } = {}) {
  const at = Date.now();
  const processes = [];
  for (const pid of await processTree(rootPid)) {
    const [stat, pss] = await Promise.all([readStat(pid), withPss ? pssKiB(pid) : 0]);
    if (stat && pss !== null) processes.push({ pid, comm: stat.comm, pss, cpuTicks: stat.cpuTicks });
  }
  return { at, processes, pss: processes.reduce((sum, p) => sum + p.pss, 0) };
}

// Busy and total jiffies of the whole machine, from the first line of /proc/stat.
async function machineTicks() {
  const [, ...fields] = (await readFile("/proc/stat", "utf8")).split("\n")[0].trim().split(/\s+/);
  const n = fields.map(Number);
  const idle = n[3] + n[4];
  const total = n.slice(0, 8).reduce((a, b) => a + b, 0);
  return { busy: total - idle, total };
}

// CPU time used by the tree between two samples, in cores, by process name; a process counts
// only if it is in both.
function cpuBetween(first, last) {
  const span = (last.at - first.at) / 1000;
  const cpu = new Map();
  for (const p of last.processes) {
    const before = first.processes.find((q) => q.pid === p.pid);
    if (before) cpu.set(p.comm, (cpu.get(p.comm) ?? 0) + (p.cpuTicks - before.cpuTicks) / USER_HZ / span);
  }
  return cpu;
}

const sum = (values) => [...values].reduce((a, b) => a + b, 0);
const loadavg = async () => (await readFile("/proc/loadavg", "utf8")).split(" ").slice(0, 3).join(" ");

// --- figures ---------------------------------------------------------------------------------

function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

// Intervals between consecutive frames that overlap [from, to]: a long frame that straddles an
// edge of the window still counts against it.
function intervals(stamps, from = -Infinity, to = Infinity) {
  const out = [];
  for (let i = 1; i < stamps.length; i += 1) {
    if (stamps[i] > from && stamps[i - 1] < to) out.push(stamps[i] - stamps[i - 1]);
  }
  return out;
}

const mib = (kib) => (kib / 1024).toFixed(0);
const ms = (v) => v.toFixed(1);

function frameLine(label, values) {
  return (
    `frame interval, ${label}: p50 ${ms(percentile(values, 0.5))} ms, p95 ${ms(percentile(values, 0.95))} ms, ` +
    `max ${ms(Math.max(...values))} ms (${values.length} frames)`
  );
}

function byName(sample) {
  const names = new Map();
  for (const p of sample.processes) names.set(p.comm, (names.get(p.comm) ?? 0) + p.pss);
  return [...names].map(([name, kib]) => `${name} ${mib(kib)}`).join(", ");
}

// --- the page side ---------------------------------------------------------------------------

// Injected once the page has loaded: a frame recorder and a counter on the event channel, both
// in wall-clock milliseconds.
function record() {
  const origin = performance.timeOrigin;
  const rec = (window.__windowBench = {
    frames: [],
    events: 0,
    downloadEvents: 0,
    batches: 0,
    firstDownload: null,
    lastDownload: null,
    stages: [],
  });
  const frame = (t) => {
    rec.frames.push(origin + t);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const dispatch = window.__meridane.dispatch;
  window.__meridane.dispatch = (batch) => {
    rec.batches += 1;
    const now = origin + performance.now();
    for (const [name, payload] of batch) {
      if (name !== "install-progress") continue;
      rec.events += 1;
      if (payload.status === "Téléchargement...") {
        rec.downloadEvents += 1;
        rec.firstDownload ??= now;
        rec.lastDownload = now;
      } else {
        rec.stages.push([payload.status, now]);
      }
    }
    dispatch(batch);
  };
}

function untilCompleted() {
  return new Promise((resolve) => {
    const check = () => {
      const rec = window.__windowBench;
      if (rec.stages.some(([status]) => status === "completed")) resolve(true);
      else setTimeout(check, 100);
    };
    check();
  });
}

// What one repaint costs under the page's look: an 8 px bar outside every effect grows 20 times
// a second for 4 s, with parts of the look switched off by a style sheet (`css`).
function repaintProbe(css) {
  return new Promise((resolve) => {
    const sheet = document.createElement("style");
    sheet.textContent = css;
    document.head.appendChild(sheet);
    const bar = document.createElement("div");
    bar.style.cssText = "position:fixed;left:8px;top:8px;height:8px;background:#8b5cf6;z-index:99";
    document.body.appendChild(bar);
    let step = 0;
    const timer = setInterval(() => {
      step += 1;
      bar.style.width = `${(step * 3) % 300}px`;
    }, 50);
    const stamps = [];
    const start = performance.now();
    const frame = (t) => {
      stamps.push(t);
      if (performance.now() - start < 4_000) {
        requestAnimationFrame(frame);
        return;
      }
      clearInterval(timer);
      bar.remove();
      sheet.remove();
      resolve(stamps);
    };
    // The style sheet's own repaint is not part of the measure.
    setTimeout(() => requestAnimationFrame(frame), 1_000);
  });
}

const LOOK = {
  "as built": "",
  "without the glass's backdrop blur": "*,*::before,*::after{backdrop-filter:none!important}",
  "without the glows' blur": "*,*::before,*::after{filter:none!important}",
  "without the pulse": "*,*::before,*::after{animation:none!important}",
  "without all three": "*,*::before,*::after{animation:none!important;filter:none!important;backdrop-filter:none!important}",
};

// Before the frame recorder, whose endless requestAnimationFrame would itself keep the page
// drawing: what the first screen costs while nothing but its own animations changes.
async function idleFigures(app) {
  const idleCpuFrom = { ...(await sampleTree(app.pid)), machine: await machineTicks() };
  const idleLoad = await loadavg();
  await sleep(IDLE_CPU_MS);
  const idleCpuTo = { ...(await sampleTree(app.pid)), machine: await machineTicks() };
  const idleCpu = cpuBetween(idleCpuFrom, idleCpuTo);
  const idleMachine = (idleCpuTo.machine.busy - idleCpuFrom.machine.busy) / USER_HZ / ((idleCpuTo.at - idleCpuFrom.at) / 1000);
  console.log(
    `idle CPU (cores): ${sum(idleCpu.values()).toFixed(2)} over ${((idleCpuTo.at - idleCpuFrom.at) / 1000).toFixed(0)} s ` +
      `(${[...idleCpu].map(([n, c]) => `${n} ${c.toFixed(2)}`).join(", ")}; ` +
      `everything else on the machine ${Math.max(0, idleMachine - sum(idleCpu.values())).toFixed(2)}); ` +
      `load average ${idleLoad} before, ${await loadavg()} after`,
  );
  const idleCores = sum(idleCpu.values());
  console.log(`goal idle CPU <= 0.2 cores: ${idleCores <= 0.2 ? "met" : "MISSED"} (${idleCores.toFixed(2)})`);
}

// --- the run ---------------------------------------------------------------------------------

async function main() {
  const scratch = await mkdtemp(join(tmpdir(), "meridane-window-bench-"));
  await mkdir(join(scratch, "home"));
  await mkdir(join(scratch, "tmp"));
  const env = {
    HOME: join(scratch, "home"),
    TMPDIR: join(scratch, "tmp"),
    PATH: `${join(repoRoot, "tools/macos-shims")}:${process.env.PATH}`,
  };
  if (process.argv.includes("--no-dmabuf")) env.WEBKIT_DISABLE_DMABUF_RENDERER = "1";
  const app = await startLauncherWithEnv(env, { timeoutMs: 300_000 });
  try {
    await app.pageReady();
    const install = await waitFor(
      () =>
        app.session
          .call("POST", "/element", {
            using: "xpath",
            value: "//article[@aria-label='Torvane']//button[normalize-space()='Installer']",
          })
          .then((found) => Object.values(found)[0]),
      { timeoutMs: 20_000, what: "Torvane's install button" },
    );
    // Entrance animations are over well before this.
    await sleep(1_500);
    // A repeat measures the download alone, and reads no memory figures meanwhile; the first run
    // of a subject measures everything.
    const repeat = process.argv.includes("--download-only");

    if (!repeat) await idleFigures(app);

    await app.session.execute(record);
    const idleSamples = [];
    const idleStart = Date.now();
    while (!repeat && Date.now() - idleStart < IDLE_MS) {
      idleSamples.push(await sampleTree(app.pid));
      await sleep(SAMPLE_MS);
    }
    const idleEnd = Date.now();

    // The pointer reaches the button before pressing it, as a hand does: the card's hover
    // transitions run out first instead of over the first half second of the download.
    await app.session.moveTo(install);
    await sleep(HOVER_MS);

    const samples = [];
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        samples.push({ ...(await sampleTree(app.pid, { pss: !repeat })), machine: await machineTicks() });
        await sleep(SAMPLE_MS);
      }
    })();
    const loadBefore = (await readFile("/proc/loadavg", "utf8")).trim();
    await app.session.click(install);
    await app.session.executeAsync(untilCompleted);
    sampling = false;
    await sampler;
    const loadAfter = (await readFile("/proc/loadavg", "utf8")).trim();
    const rec = await app.session.execute(() => window.__windowBench);

    const from = rec.firstDownload;
    const to = rec.lastDownload;
    const extracted = rec.stages.find(([s]) => s === "Extraction...")?.[1];
    const completed = rec.stages.find(([s]) => s === "completed")?.[1];
    const idleFrames = intervals(rec.frames, idleStart, idleEnd);
    const downloadFrames = intervals(rec.frames, from, to);
    const extractFrames = intervals(rec.frames, extracted, completed);
    const during = samples.filter((s) => s.at >= from && s.at <= to);
    const idlePss = percentile(idleSamples.map((s) => s.pss), 0.5);
    const peak = during.reduce((best, s) => (s.pss > (best?.pss ?? -1) ? s : best), null);

    const seconds = (to - from) / 1000;
    const sizeMiB = Number(process.env.WINDOW_BENCH_MIB ?? 0);
    const rate = (sizeMiB * 1.048576) / seconds;
    console.log(
      `download: ${sizeMiB} MiB in ${seconds.toFixed(2)} s, first to last progress event` +
        (sizeMiB ? ` (${rate.toFixed(0)} MB/s)` : ""),
    );
    if (!repeat) console.log(frameLine("idle", idleFrames));
    console.log(frameLine("during the download", downloadFrames));
    if (!repeat && extractFrames.length) console.log(frameLine("during unzip and finishing", extractFrames));
    const p95 = percentile(downloadFrames, 0.95);
    console.log(`goal frame p95 <= 50 ms during the download: ${p95 <= 50 ? "met" : "MISSED"} (${ms(p95)} ms)`);
    console.log(
      `install-progress events delivered: ${rec.events} (${rec.downloadEvents} "Téléchargement...", ` +
        `${rec.events - rec.downloadEvents} later stages) in ${rec.batches} evaluations`,
    );
    if (!repeat) console.log(`process-tree PSS idle: ${mib(idlePss)} MiB (${byName(idleSamples[idleSamples.length - 1])})`);
    if (during.length) {
      if (!repeat) {
        console.log(
          `process-tree PSS during the download: median ${mib(percentile(during.map((s) => s.pss), 0.5))} MiB, ` +
            `max ${mib(peak.pss)} MiB (${byName(peak)}); ${during.length} samples`,
        );
      }
      const first = during[0];
      const last = during[during.length - 1];
      const span = (last.at - first.at) / 1000;
      if (span > 0) {
        const cpu = cpuBetween(first, last);
        const ours = sum(cpu.values());
        const machine = (last.machine.busy - first.machine.busy) / USER_HZ / span;
        console.log(
          `CPU during the download (cores): ${[...cpu].map(([n, c]) => `${n} ${c.toFixed(2)}`).join(", ")}; ` +
            `everything else on the machine ${Math.max(0, machine - ours).toFixed(2)}`,
        );
      }
    }
    console.log(`load average before the install: ${loadBefore}; after: ${loadAfter}`);
    if (!repeat && completed && extracted) {
      console.log(`unzip and finishing: ${((completed - extracted) / 1000).toFixed(2)} s`);
    }

    if (process.argv.includes("--repaint-cost")) {
      console.log("frame interval while an 8 px bar outside every effect changes 20 times a second:");
      for (const [label, css] of Object.entries(LOOK)) {
        const stamps = await app.session.executeAsync(repaintProbe, css);
        const values = intervals(stamps);
        console.log(`  ${label}: p50 ${ms(percentile(values, 0.5))} ms, p95 ${ms(percentile(values, 0.95))} ms`);
      }
    }
  } finally {
    await app.session.end();
    await app.exitStatus().catch(() => process.kill(app.pid, "SIGKILL"));
    await rm(app.state, { recursive: true, force: true });
    await rm(scratch, { recursive: true, force: true });
  }
}

await main();
