// A download whose peer goes silent, in the real window against the local download service: every
// archive response stops at 40 % of the archive and the connection stays open without a byte more,
// ranged requests for the rest included. Only the launcher's own stall limit (less than 1 KiB/s for
// 30 s, per request) can end it: the first request and the three that find nothing new each wait
// it out, so the failure comes some two minutes after the click. The next "Installer", with the
// service well again, continues from the bytes kept.
import assert from "node:assert/strict";
import { readdir, readFile, stat } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";

import { waitFor } from "./lib/wait.mjs";
import {
  bundleVersion,
  card,
  clickButton,
  clickInCard,
  dialog,
  exists,
  installed,
  launcherRequests,
  notInstalled,
  recordedProgress,
  recordProgress,
  saveScreenshot,
  waitForCard,
  waitForDialog,
  World,
} from "./lib/world.mjs";

// From the last byte: the stalled request's 30 s, three fruitless requests of 30 s each and the
// pauses between them, which is the launcher's "about two minutes", with some room for a loaded
// machine; then the install that continues.
const STALL_FAILURE_MS = 150_000;
const JOURNEY = { timeout: STALL_FAILURE_MS + 100_000 };

const downloadPercents = (seen) =>
  seen.filter((e) => e.startsWith("Téléchargement...")).map((e) => Number(e.match(/(\d+)%$/)[1]));

test("a download stalled at 40 %: the card reports the stall, and the next Installer continues from the kept part", JOURNEY, async (t) => {
  const world = await World.create(t);
  await world.service("publish", "torvane", "1.2.0", "--size", "3");
  await world.service("stall", "40");
  const size = (await stat(world.archive("torvane"))).size;
  const stallAt = Math.floor((size * 40) / 100);
  const app = await world.startLauncher();
  const s = app.session;
  await world.manifestArrived();
  await waitForCard(s, "Torvane", notInstalled);

  await recordProgress(s, "Torvane");
  const clicked = performance.now();
  await clickInCard(s, "Torvane", "Installer");
  await waitFor(async () => (await stat(join(world.tmp, "torvane.zip")).catch(() => null))?.size === stallAt, {
    timeoutMs: 30_000,
    what: "the archive received up to the stall",
  });
  const lastByte = performance.now();
  // Held at the stall, the card still shows the download and offers to stop. Its percentage is the
  // last one announced, which may be a little short of the bytes received.
  const stalled = await waitForCard(s, "Torvane", (c) => c.stage === "Téléchargement..." && parseInt(c.percent, 10) > 0, {
    what: "the download's progress on the card",
  });
  assert.deepEqual(stalled.buttons, ["Annuler"]);
  await saveScreenshot(s, "card-download-stalled");

  const left = Math.max(0, STALL_FAILURE_MS - (performance.now() - lastByte));
  const shown = await waitForDialog(s, { timeoutMs: left, what: "the stall's failure" });
  const tookS = Math.round((performance.now() - clicked) / 1000);
  const sinceLastByteS = Math.round((performance.now() - lastByte) / 1000);
  t.diagnostic(`the stall failure was shown ${tookS} s after "Installer", ${sinceLastByteS} s after the last byte`);
  assert.equal(shown.title, "Erreur d'installation");
  assert.match(shown.message, /^L'installation a échoué:\n\nTéléchargement interrompu: Operation too slow\. Less than 1024 bytes\/sec transferred the last 30 seconds$/);
  assert.deepEqual(shown.buttons, ["OK"]);
  await saveScreenshot(s, "dialog-download-stalled");
  // Each request after the first asked for the rest from the stall, and brought nothing.
  const log = await app.log();
  const continued = log.match(/\[install_app\] Continuing from byte \d+/g) ?? [];
  assert.ok(continued.length >= 1, log);
  assert.deepEqual(new Set(continued), new Set([`[install_app] Continuing from byte ${stallAt}`]), log);
  const attempted = 1 + continued.length;
  t.diagnostic(`${attempted} requests before the launcher gave up`);
  // nginx writes a request's line once the launcher has hung up on it.
  const asked = await waitFor(
    async () => {
      const lines = (await launcherRequests()).filter((l) => l.includes("GET /downloads/torvane/macos"));
      return lines.length >= attempted ? lines : null;
    },
    { what: "the stalled requests in the access log" },
  );
  assert.equal(asked.length, attempted, asked.join("\n"));
  assert.deepEqual(asked.slice(1).filter((l) => !l.includes('" 206 ')), [], asked.join("\n"));

  await clickButton(s, "OK", '[role="alertdialog"]');
  await waitForCard(s, "Torvane", notInstalled, { what: "the card's buttons after the failure" });
  assert.equal((await stat(join(world.tmp, "torvane.zip"))).size, stallAt, "the bytes up to the stall are kept");
  assert.ok((await readdir(world.tmp)).length > 1, "the part's record is kept beside it");

  await world.service("stall", "off");
  // Throttled, so that the page shows where the download starts again rather than its end at once.
  await world.service("throttle", "400k");
  await recordProgress(s, "Torvane");
  await clickInCard(s, "Torvane", "Installer");
  await waitForCard(s, "Torvane", installed("1.2.0"), { timeoutMs: 30_000, what: "the installed state" });
  const seen = await recordedProgress(s);
  const percents = downloadPercents(seen);
  const keptPercent = Math.round((stallAt / size) * 80);
  // From the first event at 0 the bar jumps to the kept fraction: nothing below it is fetched again.
  assert.ok(percents.some((p) => p >= keptPercent), `${seen.join(" | ")}; kept ${keptPercent}%`);
  assert.deepEqual(percents.filter((p) => p > 0 && p < keptPercent), [], `${seen.join(" | ")}; kept ${keptPercent}%`);
  const resumed = await waitFor(
    async () => {
      const lines = (await launcherRequests()).filter((l) => l.includes("GET /downloads/torvane/macos"));
      return lines.length > attempted ? lines.slice(attempted) : null;
    },
    { what: "the continuing request in the access log" },
  );
  assert.equal(resumed.length, 1, resumed.join("\n"));
  assert.match(resumed[0], /" 206 /, "the archive asked for from the kept byte on");
  assert.match(await app.log(), new RegExp(`Download complete: ${size} bytes`));
  assert.equal(await dialog(s), null);

  const bundle = world.bundle("torvane");
  assert.equal(await readFile(join(bundle, ".installed_version"), "utf8"), "1.2.0");
  assert.equal(await bundleVersion(bundle), "1.2.0");
  assert.ok(await exists(join(bundle, "Contents/MacOS/Torvane")));
  assert.deepEqual(await readdir(world.tmp), [], "neither the archive nor its part record is left behind");
  assert.equal((await card(s, "Torvane")).badge, "Installé");
});
