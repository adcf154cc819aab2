// The test flavour has its folders (~/.cache/meridane-e2e) and its service port (8444) compiled
// in, so two suites that use them at once would publish, throttle and delete under each other's
// feet, also across worktrees. Whoever touches them holds this lock for as long as it does:
//
//   const lock = await lockE2eFolders();
//   try { … } finally { await lock.release(); }
//
// Shell scripts take the same lock with `flock ~/.cache/meridane-e2e.lock …`.
import { spawn } from "node:child_process";
import { mkdir, readdir, readFile, readlink } from "node:fs/promises";
import { homedir } from "node:os";
import { dirname, join } from "node:path";

export const E2E_LOCK = join(homedir(), ".cache", "meridane-e2e.lock");

// True when a process above this one has the lock file open: a suite runner (tests/e2e/run.sh)
// that took the lock before starting the tests, which taking it again would wait for forever.
async function heldAbove() {
  let pid = process.ppid;
  while (pid > 1) {
    const fds = await readdir(`/proc/${pid}/fd`).catch(() => []);
    for (const fd of fds) {
      if ((await readlink(`/proc/${pid}/fd/${fd}`).catch(() => "")) === E2E_LOCK) return true;
    }
    const stat = await readFile(`/proc/${pid}/stat`, "utf8").catch(() => "");
    pid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) || 0;
  }
  return false;
}

// The lock lives in a `flock` child that holds it until its input closes: released by
// `release()`, and also when this process dies, however it dies.
export async function lockE2eFolders({ timeoutMs = 600_000 } = {}) {
  if (await heldAbove()) return { release: async () => {} };
  await mkdir(dirname(E2E_LOCK), { recursive: true });
  const child = spawn(
    "flock",
    ["-w", String(Math.ceil(timeoutMs / 1000)), E2E_LOCK, "sh", "-c", "echo locked && exec cat >/dev/null"],
    { stdio: ["pipe", "pipe", "inherit"] },
  );
  const ended = new Promise((resolve) => child.on("exit", resolve));
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      if (!seen.includes("locked")) return;
      child.stdout.removeAllListeners("data");
      resolve({
        release: async () => {
          child.stdin.end();
          await ended;
        },
      });
    });
    child.on("error", reject);
    ended.then((code) => reject(new Error(`${E2E_LOCK} not taken within ${timeoutMs} ms (flock status ${code})`)));
  });
}
