// The same install as the window's, without a window: meridane-invoke runs install_app on the
// archive that run.sh published, through the same router and download step, and the rate is
// taken the same way, from the first to the last "Téléchargement..." event. Prints one line and,
// last, the rate alone in MB/s for run.sh to hand to frames.mjs.
//
//   node bench/window/headless.mjs INVOKE MIB
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { repoRoot } from "../../tests/e2e/lib/launcher.mjs";

const [invoke, mibText] = process.argv.slice(2);
const mib = Number(mibText);
// The test flavour's service state, where run.sh published the archive.
const versionJson = join(homedir(), ".cache", "meridane-e2e", "service", "www", "downloads", "version.json");
const manifest = JSON.parse(await readFile(versionJson, "utf8"));

const scratch = await mkdtemp(join(tmpdir(), "meridane-window-headless-"));
await mkdir(join(scratch, "home"));
await mkdir(join(scratch, "tmp"));
try {
  const child = spawn(
    invoke,
    [
      "install_app",
      JSON.stringify({
        appId: "torvane",
        url: "https://localhost:8444/downloads/torvane/macos",
        expectedSha256: manifest.torvane.sha256_mac,
        version: manifest.torvane.version,
      }),
    ],
    {
      stdio: ["ignore", "pipe", "ignore"],
      env: {
        ...process.env,
        HOME: join(scratch, "home"),
        TMPDIR: join(scratch, "tmp"),
        PATH: `${join(repoRoot, "tools/macos-shims")}:${process.env.PATH}`,
      },
    },
  );
  let first = null;
  let last = null;
  let result = "";
  for await (const line of createInterface({ input: child.stdout })) {
    if (line.startsWith("event install-progress ") && line.includes('"Téléchargement..."')) {
      const now = performance.now();
      first ??= now;
      last = now;
    } else if (line.startsWith("ok ") || line.startsWith("err ")) {
      result = line;
    }
  }
  const status = await new Promise((resolve) => child.on("close", resolve));
  if (status !== 0 || first === null || last === first) {
    throw new Error(`headless install failed (exit ${status}): ${result}`);
  }
  const seconds = (last - first) / 1000;
  const rate = (mib * 1.048576) / seconds;
  console.log(`headless download: ${mib} MiB in ${seconds.toFixed(2)} s, first to last progress event (${rate.toFixed(0)} MB/s)`);
  console.log(rate.toFixed(1));
} finally {
  await rm(scratch, { recursive: true, force: true });
}
