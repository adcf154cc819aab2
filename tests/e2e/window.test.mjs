// The launcher's window as the window manager sees it: size, place, frame, the page's window
// actions, and the end of the process.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { config, Launcher } from "./lib/launcher.mjs";
import { invoke } from "./lib/webdriver.mjs";
import { waitFor } from "./lib/wait.mjs";
import * as x11 from "./lib/x11.mjs";

let app;
let win;
before(async () => {
  app = await Launcher.start();
  // Waits for the page's own mark, so that the screenshots never show the prerendered first screen.
  await app.pageReady();
  win = await app.window();
  await waitFor(() => app.session.execute(() => document.body.innerText.includes("0.4.25")), {
    what: "the launcher's version on the page",
  });
});
after(() => app?.stop());

function pngSize(buffer) {
  assert.equal(buffer.subarray(1, 4).toString("latin1"), "PNG");
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}

test("the window is 1000×700, centred, undecorated and transparent", async () => {
  const geometry = await x11.geometry(win);
  const screen = await x11.screenSize();
  assert.equal(geometry.width, 1000);
  assert.equal(geometry.height, 700);
  assert.ok(Math.abs(geometry.x - (screen.width - 1000) / 2) <= 1, `x = ${geometry.x}`);
  assert.ok(Math.abs(geometry.y - (screen.height - 700) / 2) <= 1, `y = ${geometry.y}`);
  assert.equal(await x11.motifDecorations(win), 0);
  const props = await x11.properties(win);
  assert.match(props, /^WM_NAME\(\w+\) = "Meridane Launcher"$/m);
  assert.match(props, /^WM_WINDOW_ROLE\(STRING\) = "main"$/m);
  // An RGBA visual: the page paints the whole surface, corners included.
  assert.match(await x11.tool("xwininfo", ["-id", win]), /Depth: 32/);
  assert.equal(await x11.wmState(win), "Normal");
});

test("a screenshot of the window", async () => {
  await app.pageSettled();
  await mkdir(config.screenshots, { recursive: true });
  const shot = await x11.windowScreenshot(win);
  assert.deepEqual(pngSize(shot), { width: 1000, height: 700 });
  await writeFile(join(config.screenshots, "window.png"), shot);
  await x11.rootScreenshot(join(config.screenshots, "screen.png"));
});

// Animations that never end and are running now: what keeps a software compositor redrawing.
const endlessAnimations = () =>
  app.session.execute(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === "running" && a.effect.getComputedTiming().iterations === Infinity)
      .map((a) => a.animationName ?? String(a.effect.target?.className)),
  );

test("without a GPU the idle page rests: its root says software and nothing animates endlessly", async () => {
  // Xvfb's only GL is Mesa's llvmpipe.
  const mark = await waitFor(() => app.session.execute(() => document.documentElement.dataset.compositing ?? null), {
    what: "the compositing mark",
  });
  assert.equal(mark, "software");
  assert.deepEqual(await endlessAnimations(), []);
  // The same page marked for a GPU pulses, so the check above would see a pulse.
  try {
    await app.session.execute(() => {
      document.documentElement.dataset.compositing = "gpu";
    });
    assert.ok((await endlessAnimations()).length > 0);
  } finally {
    await app.session.execute(() => {
      document.documentElement.dataset.compositing = "software";
    });
  }
});

test("a maximise is refused and the toggle changes nothing", async () => {
  assert.deepEqual(await invoke(app.session, "window:toggle_maximize"), { ok: null });
  // The window manager's own maximise (bound to a key in the suite's openbox configuration).
  await x11.tool("xdotool", ["windowactivate", "--sync", win]);
  // The launcher offers no maximise to the window manager at all.
  assert.equal((await x11.motifFunctions(win)) & x11.MWM_FUNC_MAXIMIZE, 0);
  const states = await x11.spyProperty(win, "_NET_WM_STATE");
  const above = (line) => line.includes("_NET_WM_STATE_ABOVE");
  try {
    // The maximise key, then a key whose effect shows: once the window is above the others, the
    // window manager has handled the maximise, whatever it made of it.
    await x11.tool("xdotool", ["key", "--clearmodifiers", "ctrl+alt+m", "ctrl+alt+t"]);
    await waitFor(() => states.lines.some(above), { timeoutMs: 30_000, what: "the window manager's answer to both keys" });
    await x11.tool("xdotool", ["key", "--clearmodifiers", "ctrl+alt+t"]);
    await waitFor(() => !above(states.lines.at(-1)), { timeoutMs: 30_000, what: "the window back among the others" });
  } finally {
    states.stop();
  }
  // Refused, or undone by the launcher should a window manager maximise it all the same.
  await waitFor(
    async () => {
      const maximised = (await x11.netWmState(win)).some((s) => s.includes("MAXIMIZED"));
      const g = await x11.geometry(win);
      return !maximised && g.width === 1000 && g.height === 700;
    },
    { what: `the window at 1000×700, not maximised (its states: ${states.lines.join(" | ")})` },
  );
});

test("the title strip drags the window", async () => {
  const start = await x11.geometry(win);
  const x = start.x + 300;
  const y = start.y + 24; // inside the 48 px title strip, away from its buttons
  await x11.tool("xdotool", ["mousemove", "--sync", String(x), String(y), "mousedown", "1"]);
  await sleep(200);
  // Left and a little down: the window manager resists crossing a screen edge.
  for (let step = 1; step <= 4; step += 1) {
    await x11.tool("xdotool", ["mousemove", "--sync", String(x - 20 * step), String(y + 5 * step)]);
    await sleep(60);
  }
  await x11.tool("xdotool", ["mouseup", "1"]);
  const moved = await waitFor(async () => {
    const g = await x11.geometry(win);
    return g.x !== start.x || g.y !== start.y ? g : null;
  }, { timeoutMs: 5000, what: "the window to move" });
  assert.deepEqual([moved.x - start.x, moved.y - start.y], [-80, 20]);
  assert.deepEqual([moved.width, moved.height], [1000, 700]);
});

test("hide is refused and minimise works", async () => {
  assert.deepEqual(await invoke(app.session, "window:hide"), { err: "Action non autorisée: window:hide" });
  assert.equal(await x11.wmState(win), "Normal");

  assert.deepEqual(await invoke(app.session, "window:minimize"), { ok: null });
  await waitFor(async () => (await x11.wmState(win)) === "Iconic", { what: "the window to be iconic" });
  // Hidden, the page's animations stand still and nothing is drawn: a pulse costs nothing then.
  await waitFor(() => app.session.execute(() => document.visibilityState === "hidden"), { what: "the page to be hidden" });
  await x11.tool("xdotool", ["windowactivate", "--sync", win]);
  await waitFor(async () => (await x11.wmState(win)) === "Normal", { what: "the window to come back" });
});

test("the page's close button ends the launcher with status 0", async () => {
  const close = await app.session.findElement('[title="Fermer"], [aria-label="Fermer"]');
  await app.session.click(close).catch(() => {
    // The click's reply may not make it out of a process that is ending.
  });
  assert.equal(await app.exitStatus(), 0);
  assert.deepEqual(await x11.windowsOfPid(app.pid), []);
});
