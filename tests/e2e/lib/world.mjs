// One user journey's world: the local download service on the e2e build's fixed address, an
// empty applications folder, a temporary HOME and TMPDIR, the sample apps' log, and the
// launcher started under WebDriver with the macOS tool stand-ins first on PATH. `close` stops
// everything the journey started, whatever state the journey ended in.
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFile, cp, mkdir, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { homedir, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";

import { config, Launcher, repoRoot } from "./launcher.mjs";
import { waitFor } from "./wait.mjs";
import * as x11 from "./x11.mjs";

const run = promisify(execFile);

// Fixed by the e2e preset: the service base, the applications folder and the CA it trusts, in a
// folder only this user can enter.
export const E2E_ROOT = join(homedir(), ".cache", "meridane-e2e");
export const APPLICATIONS = join(E2E_ROOT, "Applications");
export const SERVICE_STATE = join(E2E_ROOT, "service");
export const SERVICE_PORT = "8444";
export const SERVICE_BASE = `https://localhost:${SERVICE_PORT}`;
// The service's development signing key, whose public half tests/e2e/run.sh compiles into the
// build: it lives beside the journeys' folder, which every journey wipes, and is copied in.
export const SIGNING_STATE = join(homedir(), ".cache", "meridane-e2e-signing");

const SERVICE = join(repoRoot, "tools/download-service/service.sh");
const SHIMS = join(repoRoot, "tools/macos-shims");
export const BUILT_BUNDLE = dirname(dirname(dirname(config.launcher)));

export const BUNDLES = { torvane: "Torvane.app", brisnel: "Brisnel.app", quilmet: "Quilmet.app" };
export const NAMES = { torvane: "Torvane", brisnel: "Brisnel", quilmet: "Quilmet" };

export async function exists(path) {
  try {
    await stat(path);
    return true;
  } catch {
    return false;
  }
}

export async function sha256(path) {
  return createHash("sha256").update(await readFile(path)).digest("hex");
}

// CFBundleShortVersionString of a bundle, read the way the stand-ins read plists: as text.
export async function bundleVersion(bundle) {
  const text = await readFile(join(bundle, "Contents/Info.plist"), "utf8");
  return text.match(/<key>CFBundleShortVersionString<\/key>\s*<string>([^<]*)<\/string>/)?.[1];
}

export class World {
  static async create(t) {
    const world = new World();
    // Registered first so that a failure half-way through set-up is cleaned up too.
    t.after(() => world.close());
    await world.#setUp();
    return world;
  }

  #launchers = [];

  async #setUp() {
    await this.service("stop").catch(() => {});
    await rm(E2E_ROOT, { recursive: true, force: true });
    await mkdir(APPLICATIONS, { recursive: true, mode: 0o700 });
    this.dir = await mkdtemp(join(tmpdir(), "meridane-journey-"));
    this.home = join(this.dir, "home");
    this.tmp = join(this.dir, "tmp");
    this.appsLog = join(this.dir, "apps.log");
    this.launcherLog = join(this.dir, "launcher.log");
    await mkdir(this.home);
    // As the user's own temporary folder is on macOS: theirs alone to enter.
    await mkdir(this.tmp, { mode: 0o700 });
    await this.#bringSigningKey();
    const started = await this.service("start");
    if (started.trim() !== SERVICE_BASE) throw new Error(`service answered on ${started.trim()}`);
  }

  async #bringSigningKey() {
    await run(SERVICE, ["public-key", "--state-dir", SIGNING_STATE], { timeout: 60_000 });
    const to = join(SERVICE_STATE, "signing");
    await mkdir(to, { recursive: true, mode: 0o700 });
    for (const name of ["dev-key.pem", "public-key"]) {
      await copyFile(join(SIGNING_STATE, "signing", name), join(to, name));
    }
  }

  // Runs a service.sh command against the journey's instance and gives its standard output.
  async service(...args) {
    const { stdout } = await run(SERVICE, [...args, "--state-dir", SERVICE_STATE, "--port", SERVICE_PORT], {
      timeout: 120_000,
    });
    return stdout;
  }

  archive(entry) {
    return join(SERVICE_STATE, "www/archives", `${entry}.zip`);
  }

  async manifest() {
    return JSON.parse(await readFile(join(SERVICE_STATE, "www/downloads/version.json"), "utf8"));
  }

  // How many manifests the launcher has been served (their signatures not counted).
  async manifestsServed() {
    return (await launcherRequests()).filter((l) => /"GET \/downloads\/version\.json[? ]/.test(l)).length;
  }

  // The service has served the launcher one more manifest, and the page of the launcher started
  // last has taken a manifest in since it loaded (its mark on <html>).
  async manifestArrived(before = 0) {
    await waitFor(async () => (await this.manifestsServed()) > before, { what: "the launcher's manifest request" });
    await this.#launchers.at(-1).manifestShown();
  }

  bundle(app) {
    return join(APPLICATIONS, BUNDLES[app]);
  }

  // An app installed before the launcher starts: the served archive unpacked the way the
  // launcher unpacks it, with the marker the launcher writes.
  async seedInstalled(app) {
    await run("unzip", ["-o", "-q", this.archive(app), "-d", APPLICATIONS], { timeout: 30_000 });
    const { version } = (await this.manifest())[app];
    await writeFile(join(this.bundle(app), ".installed_version"), version);
    return version;
  }

  // Folders under the temporary HOME, each with a file in it so that removal has work to do.
  async seedHomeFolders(relatives) {
    for (const relative of relatives) {
      const path = join(this.home, relative);
      if (relative.endsWith(".plist")) {
        await mkdir(dirname(path), { recursive: true });
        await writeFile(path, "<plist/>");
      } else {
        await mkdir(path, { recursive: true });
        await writeFile(join(path, "data"), "x");
      }
    }
  }

  // A copy of the built bundle at `bundlePath`, for journeys that replace or delete the running
  // launcher's own bundle: the build output is never touched.
  async copyLauncher(bundlePath) {
    await cp(BUILT_BUNDLE, bundlePath, { recursive: true, verbatimSymlinks: true });
    return join(bundlePath, "Contents/MacOS/meridane-launcher");
  }

  async startLauncher({ executable = config.launcher } = {}) {
    const app = await Launcher.start({
      executable,
      env: {
        HOME: this.home,
        TMPDIR: this.tmp,
        PATH: `${SHIMS}:${process.env.PATH}`,
        MERIDANE_SAMPLE_LOG: this.appsLog,
        MERIDANE_LAUNCHER_LOG: this.launcherLog,
      },
    });
    this.#launchers.push(app);
    await app.pageReady();
    return app;
  }

  async close() {
    for (const app of this.#launchers.splice(0)) await app.stop().catch(() => {});
    await this.service("stop").catch(() => {});
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
  }
}

// --- the page, read and worked the way a person would --------------------------------------

// What a card shows: badge, version tag, buttons, and the progress panel's two texts.
export function card(session, name) {
  return session.execute((cardName) => {
    const article = document.querySelector(`article[aria-label="${cardName}"]`);
    if (!article) return null;
    const bar = article.querySelector('[role="progressbar"]');
    const panel = bar?.parentElement;
    const row = panel?.firstElementChild;
    return {
      badge: article.querySelector("span.rounded-full.border")?.textContent ?? null,
      tag: article.querySelector('[data-testid="version-tag"]')?.textContent ?? null,
      buttons: [...article.querySelectorAll("button")].map((b) => b.getAttribute("title") || b.textContent.trim()),
      stage: row ? row.firstElementChild.textContent : null,
      percent: panel?.querySelector("[data-percent]")?.textContent ?? null,
    };
  }, name);
}

// The two settled states the journeys wait for, as a card shows them.
export const installed = (version) => (c) =>
  c.badge === "Installé" && c.tag === `v${version}` && c.buttons.includes("Lancer");
export const notInstalled = (c) => c.badge === "Disponible" && c.tag === null && c.buttons.join() === "Installer";

export function waitForCard(session, name, predicate, { timeoutMs = 20_000, what } = {}) {
  let last;
  return waitFor(
    async () => {
      last = await card(session, name);
      return last && predicate(last) ? last : null;
    },
    { timeoutMs, intervalMs: 50, what: `${what ?? "the card"} (${name}: ${JSON.stringify(last)})` },
  );
}

// The WebDriver reference of the first element that `find` returns in the page.
async function elementRef(session, find, ...args) {
  const ref = await session.execute(find, ...args);
  const id = ref && Object.values(ref)[0];
  if (!id) throw new Error(`no such element: ${find} ${JSON.stringify(args)}`);
  return id;
}

// Clicks a card's button, found by its text or its tooltip, through the driver.
export async function clickInCard(session, name, label) {
  const id = await elementRef(
    session,
    (cardName, text) =>
      [...document.querySelectorAll(`article[aria-label="${cardName}"] button`)].find(
        (b) => b.textContent.trim() === text || b.getAttribute("title") === text,
      ) ?? null,
    name,
    label,
  );
  await session.click(id);
}

// Clicks a button outside the cards (dialogs, header, banner), inside `scope` when given: the
// first whose text or label is `label`, else the first whose text starts with it.
export async function clickButton(session, label, scope = "body") {
  const id = await elementRef(
    session,
    (text, where) => {
      const buttons = [...document.querySelectorAll(`${where} button`)].filter((b) => !b.closest("article"));
      return (
        buttons.find((b) => b.textContent.trim() === text || b.getAttribute("aria-label") === text) ??
        buttons.find((b) => b.textContent.trim().startsWith(text)) ??
        null
      );
    },
    label,
    scope,
  );
  await session.click(id);
}

// A click at a point of the page, wherever it lands (a dialog's backdrop, beside its panel).
export async function clickAt(session, x, y) {
  await session.call("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: "viewport", x, y, duration: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  await session.call("DELETE", "/actions");
}

// The message dialog as shown: title, message text with its line breaks, buttons.
export function dialog(session) {
  return session.execute(() => {
    const box = document.querySelector('[role="alertdialog"]');
    if (!box) return null;
    return {
      title: box.querySelector("h2")?.textContent ?? null,
      message: box.querySelector("p")?.textContent ?? null,
      buttons: [...box.querySelectorAll("button")].map((b) => b.textContent.trim()),
    };
  });
}

export function waitForDialog(session, { timeoutMs = 20_000, what = "the message dialog" } = {}) {
  return waitFor(() => dialog(session), { timeoutMs, intervalMs: 50, what });
}

export function pageText(session) {
  return session.execute(() => document.body.innerText);
}

// Every text a card's progress panel showed from now on, recorded in the page, so that stages
// that pass quicker than a poll are seen too.
export function recordProgress(session, name) {
  return session.execute((cardName) => {
    const seen = [];
    window.__journeyProgress = seen;
    const note = () => {
      const bar = document.querySelector(`article[aria-label="${cardName}"] [role="progressbar"]`);
      const row = bar?.parentElement?.firstElementChild;
      if (!row) return;
      const entry = `${row.firstElementChild.textContent} ${row.querySelector("[data-percent]").textContent}`;
      if (seen[seen.length - 1] !== entry) seen.push(entry);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, name);
}

export function recordedProgress(session) {
  return session.execute(() => window.__journeyProgress ?? []);
}

export async function saveScreenshot(session, name) {
  await mkdir(config.screenshots, { recursive: true });
  // A fixed state is taken once the page has come to rest: the entrances, fades and hover
  // transitions that led to it have ended (endless ones aside). The cards are in the DOM, with
  // their texts, while their entrance still holds them invisible: a journey that acts on them at
  // once on a loaded machine could open a dialog over cards not yet faded in. Then the window
  // shows the last frame painted, which can lag the page by a second or more under software
  // rendering: wait until two more frames have been drawn.
  await session.executeAsync(
    () =>
      new Promise((resolve) => {
        const deadline = performance.now() + 5_000;
        const busy = () =>
          document
            .getAnimations()
            .some((a) => a.playState === "running" && a.effect?.getTiming().iterations !== Infinity);
        const settle = () => {
          if (busy() && performance.now() < deadline) setTimeout(settle, 50);
          else requestAnimationFrame(() => requestAnimationFrame(resolve));
        };
        settle();
      }),
  );
  const shot = await x11.windowScreenshot(await x11.launcherWindow());
  await writeFile(join(config.screenshots, `${name}.png`), shot);
  return shot;
}

// The service's access log lines for the launcher's requests: it names itself, unlike curl. The
// inner server behind a cut or stall logs the same requests again from its socket ("unix:").
export async function launcherRequests() {
  const log = await fileText(join(SERVICE_STATE, "nginx/access.log"));
  return log.split("\n").filter((l) => !l.startsWith("unix:") && /"MeridaneLauncher\/[^"]*"$/.test(l));
}

export async function fileText(path) {
  try {
    return await readFile(path, "utf8");
  } catch {
    return "";
  }
}
