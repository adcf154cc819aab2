// Starts the launcher under WebDriver with variables of its own (a private HOME, the macOS tool
// stand-ins first on PATH, a TMPDIR to look into), leaving the driver's environment alone.
import { mkdtemp, readFile, readdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { config, Launcher } from "./launcher.mjs";
import { Session } from "./webdriver.mjs";
import { waitFor } from "./wait.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));

export async function startLauncherWithEnv(env, { timeoutMs = 20_000 } = {}) {
  const state = await mkdtemp(join(tmpdir(), "meridane-e2e-"));
  const assignments = Object.entries(env).map(([name, value]) => `${name}=${value}`);
  const session = await Session.start(config.driverUrl, "/usr/bin/env", {
    args: [...assignments, join(here, "launch-recorded.sh"), state, config.launcher],
    timeoutMs,
  });
  const launcher = new Launcher(session, state);
  launcher.pid = Number(
    await waitFor(() => readFile(join(state, "pid"), "utf8").then((s) => s.trim()), {
      what: "the launcher's pid",
    }),
  );
  return launcher;
}

// `pid` and every process below it (WebKit's web and network processes, and what they start).
export async function processTree(pid) {
  const parents = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => null);
    if (stat === null) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (!parents.has(ppid)) parents.set(ppid, []);
    parents.get(ppid).push(Number(entry));
  }
  const tree = [];
  const queue = [pid];
  while (queue.length) {
    const next = queue.shift();
    tree.push(next);
    queue.push(...(parents.get(next) ?? []));
  }
  return tree;
}

// A zombie counts as gone: it has ended and only waits for its parent to notice.
export async function isAlive(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8").catch(() => null);
  return stat !== null && stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
}
