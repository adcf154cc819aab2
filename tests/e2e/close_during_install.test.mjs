// Closing the window while an update is still downloading: the launcher must end at once (a
// download holds a worker for minutes, and nothing may wait for it) and the copy already
// installed must come out of it exactly as it was. Twice: while bytes flow, when the download's
// next progress event fails and ends it anyway; and while the connection is stalled, when the
// worker sits in the network wait with nothing to notice the closed window, so that only a
// process that does not wait for its workers ends in time.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, lstat, mkdir, mkdtemp, readdir, readFile, readlink, rm, stat, writeFile } from "node:fs/promises";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import { lockE2eFolders } from "./lib/folders-lock.mjs";
import { repoRoot } from "./lib/launcher.mjs";
import { isAlive, processTree, startLauncherWithEnv } from "./lib/launcher-env.mjs";
import { waitFor } from "./lib/wait.mjs";

const run = promisify(execFile);

// Compiled into the test flavour; only this user may enter it.
const ROOT = join(homedir(), ".cache", "meridane-e2e");
const APPLICATIONS = join(ROOT, "Applications");
const SERVICE_STATE = join(ROOT, "service");
const BUNDLE = join(APPLICATIONS, "Torvane.app");

const OLD_VERSION = "1.2.0";
const NEW_VERSION = "1.3.0";
// 16 MiB at 512 KiB/s: half a minute of download, far more than the test needs.
const NEW_SIZE_MIB = "16";
const RATE = "512k";

function service(...args) {
  return run(join(repoRoot, "tools/download-service/service.sh"), [...args, "--state-dir", SERVICE_STATE, "--port", "8444"], {
    timeout: 120_000,
  });
}

// Every entry of a tree with what makes it what it is: kind, mode, size, content digest, link.
async function fingerprint(dir) {
  const out = {};
  async function walk(rel) {
    const path = join(dir, rel);
    const info = await lstat(path);
    const entry = { mode: info.mode };
    if (info.isSymbolicLink()) entry.link = await readlink(path);
    else if (info.isDirectory()) {
      entry.dir = true;
      for (const name of (await readdir(path)).sort()) await walk(join(rel, name));
    } else {
      entry.size = info.size;
      entry.sha256 = createHash("sha256").update(await readFile(path)).digest("hex");
    }
    out[rel] = entry;
  }
  await walk(".");
  return out;
}

let lock;
let startedService = false;
let scratch;
const launchers = [];
let thaw = null;

before(async () => {
  lock = await lockE2eFolders();
  await mkdir(ROOT, { recursive: true, mode: 0o700 });
  await chmod(ROOT, 0o700);
  startedService = await service("status").then(() => false, () => true);
  await mkdir(APPLICATIONS, { recursive: true });
  await service("start");
  await service("throttle", "off");
  await service("reset");

  // The older copy, placed the way an install leaves it: the archive unpacked, then the marker.
  await rm(BUNDLE, { recursive: true, force: true });
  await run("unzip", ["-o", "-q", join(SERVICE_STATE, "www/archives/torvane.zip"), "-d", APPLICATIONS]);
  await writeFile(join(BUNDLE, ".installed_version"), OLD_VERSION);

  // Without patch sets: the update's bytes are the archive's, which the service throttles.
  await service("publish", "torvane", NEW_VERSION, "--size", NEW_SIZE_MIB, "--no-delta");
  await service("throttle", RATE);
  scratch = await mkdtemp(join(tmpdir(), "meridane-close-"));
});

after(async () => {
  try {
    await thaw?.();
    for (const app of launchers) {
      if (await isAlive(app.pid)) process.kill(app.pid, "SIGKILL");
      await app.session.end();
      await rm(app.state, { recursive: true, force: true });
    }
    await service("throttle", "off");
    await service("reset");
    if (startedService) await service("stop");
    await rm(BUNDLE, { recursive: true, force: true });
    if (scratch) await rm(scratch, { recursive: true, force: true });
  } finally {
    await lock?.release();
  }
});

// Stops the service's workers where they are: the download's connection stays open and silent.
async function freezeService() {
  const master = Number((await readFile(join(SERVICE_STATE, "nginx/nginx.pid"), "utf8")).trim());
  const workers = (await processTree(master)).filter((pid) => pid !== master);
  assert.ok(workers.length > 0, "no service worker found");
  for (const pid of workers) process.kill(pid, "SIGSTOP");
  thaw = async () => {
    for (const pid of workers) {
      try {
        process.kill(pid, "SIGCONT");
      } catch {
        // gone
      }
    }
    thaw = null;
  };
}

// A launcher on the page with Torvane's update under way: events are coming and part of the
// archive is on disk, far from all of it.
async function updateUnderWay(name) {
  const dir = join(scratch, name);
  await mkdir(join(dir, "home"), { recursive: true });
  await mkdir(join(dir, "tmp"), { recursive: true, mode: 0o700 });
  const app = await startLauncherWithEnv({
    HOME: join(dir, "home"),
    TMPDIR: join(dir, "tmp"),
    PATH: `${join(repoRoot, "tools/macos-shims")}:${process.env.PATH}`,
  });
  launchers.push(app);
  await app.pageReady();
  await app.session.execute(() => {
    const seen = (window.__closeTest = { downloading: 0, last: null });
    const dispatch = window.__meridane.dispatch;
    window.__meridane.dispatch = (batch) => {
      for (const [event, payload] of batch) {
        if (event !== "install-progress") continue;
        seen.last = payload;
        if (payload.status === "Téléchargement...") seen.downloading += 1;
      }
      dispatch(batch);
    };
  });
  const update = await waitFor(
    () =>
      app.session
        .call("POST", "/element", {
          using: "xpath",
          value: "//article[@aria-label='Torvane']//button[normalize-space()='Mettre à jour']",
        })
        .then((found) => Object.values(found)[0]),
    { timeoutMs: 15_000, what: "Torvane's update button" },
  );
  await app.session.click(update);

  const archive = join(dir, "tmp", "torvane.zip");
  const progress = await waitFor(
    async () => {
      const seen = await app.session.execute(() => window.__closeTest);
      const size = await stat(archive).then((s) => s.size, () => 0);
      return seen.downloading >= 3 && size > 0 ? seen : null;
    },
    { timeoutMs: 15_000, what: "the download to be under way" },
  );
  assert.equal(progress.last.status, "Téléchargement...");
  assert.ok(progress.last.progress > 0 && progress.last.progress < 40, `progress ${progress.last.progress}`);
  return app;
}

// Presses the page's own close button, from the page as a user's click would, and checks that
// the launcher and WebKit's helpers are gone within the budget and the old copy is untouched.
async function closeAndCheck(t, app, before) {
  const helpers = (await processTree(app.pid)).filter((pid) => pid !== app.pid);
  assert.ok(helpers.length > 0, "no WebKit helper process found");
  // The answer to this script may be lost with the window: the exit is what tells.
  const pressed = Date.now();
  await app.session
    .execute(() => {
      setTimeout(() => document.querySelector('button[aria-label="Fermer"]').click(), 0);
    })
    .catch(() => {});
  const status = await app.exitStatus(5_000);
  const took = Date.now() - pressed;
  t.diagnostic(`the launcher ended ${took} ms after the close button`);
  // The driver holds one session at a time, even one whose application is gone.
  await app.session.end();
  assert.equal(status, 0);
  assert.ok(took <= 2_000, `the launcher took ${took} ms to end`);
  await waitFor(async () => !(await Promise.all(helpers.map(isAlive))).some(Boolean), {
    timeoutMs: 3_000,
    intervalMs: 50,
    what: "WebKit's helper processes to end with the launcher",
  });

  assert.deepEqual(await fingerprint(BUNDLE), before.bundle);
  assert.deepEqual(await applicationsEntries(), before.applications);
}

// What the applications folder holds, without the apps' lock files: a lock stays beside the bundle
// it guards once an operation has taken it, whether or not that operation finished.
async function applicationsEntries() {
  return (await readdir(APPLICATIONS)).filter((name) => !/^\..+\.app\.lock$/.test(name)).sort();
}

async function installedCopy() {
  const bundle = await fingerprint(BUNDLE);
  assert.equal(bundle[".installed_version"].size, OLD_VERSION.length);
  return { bundle, applications: await applicationsEntries() };
}

test("closing the window while the update's bytes flow ends the launcher at once", async (t) => {
  const before = await installedCopy();
  const app = await updateUnderWay("flowing");
  await closeAndCheck(t, app, before);
});

test("closing the window while the update's connection is stalled ends the launcher at once", async (t) => {
  const before = await installedCopy();
  const app = await updateUnderWay("stalled");
  await freezeService();
  // What was already in flight drains; then the worker has nothing left to read.
  await waitFor(
    async () => {
      const a = await app.session.execute(() => window.__closeTest.downloading);
      await new Promise((r) => setTimeout(r, 300));
      return a === (await app.session.execute(() => window.__closeTest.downloading));
    },
    { timeoutMs: 10_000, what: "the download to stall" },
  );
  await closeAndCheck(t, app, before);
  await thaw();
});
