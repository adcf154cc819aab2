// Starts the launcher's test flavour under WebDriver and gives the tests what they look at: the
// session, the launcher's process and its X window.
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { Session } from "./webdriver.mjs";
import { waitFor } from "./wait.mjs";
import { windowsOfPid } from "./x11.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
export const repoRoot = resolve(here, "../../..");

export const config = {
  driverUrl: process.env.E2E_WEBDRIVER_URL ?? "http://127.0.0.1:4444",
  launcher:
    process.env.E2E_LAUNCHER ??
    join(repoRoot, "build/e2e/Meridane Launcher.app/Contents/MacOS/meridane-launcher"),
  screenshots: process.env.E2E_SCREENSHOTS ?? join(repoRoot, "build/e2e/screenshots"),
};

export class Launcher {
  // `executable` runs another copy of the launcher; `env` adds to the environment the driver
  // gives it (through env(1), which execs the launcher in place, so the recorded pid holds).
  static async start({ timeoutMs = 20_000, executable = config.launcher, env } = {}) {
    const state = await mkdtemp(join(tmpdir(), "meridane-e2e-"));
    const command = env
      ? ["/usr/bin/env", ...Object.entries(env).map(([k, v]) => `${k}=${v}`), executable]
      : [executable];
    const session = await Session.start(config.driverUrl, join(here, "launch-recorded.sh"), {
      args: [state, ...command],
      timeoutMs,
    });
    const launcher = new Launcher(session, state);
    launcher.pid = Number(await waitFor(() => readFile(join(state, "pid"), "utf8").then((s) => s.trim()), {
      what: "the launcher's pid",
    }));
    return launcher;
  }

  constructor(session, state) {
    this.session = session;
    this.state = state;
  }

  // Resolves once the page's module script has run and the document has loaded.
  // The page has loaded, taken over the prerendered first screen and shows the first statuses:
  // the mark the page sets on <html> for this.
  async pageReady(timeoutMs = 15_000) {
    await waitFor(
      () =>
        this.session.execute(
          () => document.readyState === "complete" && !!window.__meridane && document.documentElement.dataset.ready === "true",
        ),
      { timeoutMs, what: "the page to take over and show the first statuses" },
    );
  }

  // The page is ready and its cards have ended their entrance (they fade in and rise): what a
  // screenshot should show.
  async pageSettled(timeoutMs = 15_000) {
    await this.pageReady(timeoutMs);
    await waitFor(
      () =>
        this.session.execute(() => {
          const cards = [...document.querySelectorAll("main article")];
          return (
            cards.length > 0 &&
            cards.every((card) => {
              const style = getComputedStyle(card.parentElement);
              return style.opacity === "1" && ["none", "matrix(1, 0, 0, 1, 0, 0)"].includes(style.transform);
            })
          );
        }),
      { timeoutMs, what: "the cards to end their entrance" },
    );
    // The driver's screenshot is the last frame painted: let two more be drawn.
    await this.session.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }

  // A manifest has arrived and the page has taken it in: the page's second mark.
  async manifestShown(timeoutMs = 15_000) {
    await waitFor(() => this.session.execute(() => document.documentElement.dataset.manifest === "true"), {
      timeoutMs,
      what: "the page to take in a manifest",
    });
  }

  // The X id of the launcher's one top-level window.
  async window(timeoutMs = 10_000) {
    const ids = await waitFor(async () => {
      const found = await windowsOfPid(this.pid);
      return found.length ? found : null;
    }, { timeoutMs, what: "the launcher's window" });
    if (ids.length !== 1) throw new Error(`expected one window, found ${ids.length}`);
    return ids[0];
  }

  // The launcher's developer log so far (its standard error).
  log() {
    return readFile(join(this.state, "stderr.log"), "utf8").catch(() => "");
  }

  // The launcher's exit status once it has ended.
  exitStatus(timeoutMs = 10_000) {
    return waitFor(
      () => readFile(join(this.state, "exit-status"), "utf8").then((s) => Number(s.trim())).then((n) => ({ n })),
      { timeoutMs, what: "the launcher to exit" },
    ).then(({ n }) => n);
  }

  async stop() {
    await this.session.end();
    await this.exitStatus().catch(() => {
      try {
        process.kill(this.pid, "SIGKILL");
      } catch {
        // already gone
      }
    });
    await rm(this.state, { recursive: true, force: true });
  }
}
