// A download whose connection keeps dropping, in the real window against the local download
// service: every archive response is cut after 30 % of the archive. The launcher asks for the rest
// where each response stopped, so the install completes by itself; should an attempt still fail,
// the card's "Installer" continues from the part already received. Either way the card's
// percentage never starts again from zero and the app is installed whole.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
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
  waitForCard,
  World,
} from "./lib/world.mjs";

const JOURNEY = { timeout: 150_000 };

const percentOf = (entry) => Number(entry.match(/(\d+)%$/)[1]);
const downloadPercents = (seen) => seen.filter((e) => e.startsWith("Téléchargement...")).map(percentOf);

test("a download cut every 30 %: the card's percentage goes on from where it was and Torvane installs whole", JOURNEY, async (t) => {
  const world = await World.create(t);
  // Padded and throttled so that the cuts happen while the card is watched.
  await world.service("publish", "torvane", "1.2.0", "--size", "3");
  await world.service("throttle", "400k");
  await world.service("cut", "30");
  const app = await world.startLauncher();
  const s = app.session;
  await world.manifestArrived();
  await waitForCard(s, "Torvane", notInstalled);

  await recordProgress(s, "Torvane");
  await clickInCard(s, "Torvane", "Installer");
  const attempts = [];
  for (let attempt = 1; ; attempt++) {
    const outcome = await waitFor(
      async () => {
        const shown = await dialog(s);
        if (shown) return { failed: shown };
        const now = await card(s, "Torvane");
        return now && installed("1.2.0")(now) ? { done: true } : null;
      },
      { timeoutMs: 60_000, what: `the end of attempt ${attempt}` },
    );
    attempts.push(await recordedProgress(s));
    if (outcome.done) break;
    // A failed attempt keeps what it received: "Installer" again continues it.
    assert.ok(attempt < 3, `attempt ${attempt} failed: ${JSON.stringify(outcome.failed)}`);
    assert.match(outcome.failed.message, /Téléchargement interrompu/);
    await clickButton(s, "OK", '[role="alertdialog"]');
    await waitForCard(s, "Torvane", notInstalled, { what: "the card's buttons after the failure" });
    await recordProgress(s, "Torvane");
    await clickInCard(s, "Torvane", "Installer");
  }

  for (const [i, seen] of attempts.entries()) {
    const percents = downloadPercents(seen);
    assert.ok(percents.length > 0, seen.join(" | "));
    // Within one attempt the percentage never goes back, cuts included.
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), seen.join(" | "));
    if (i > 0) {
      // A retry shows the part it continues at once, not a new start.
      const before = downloadPercents(attempts[i - 1]).at(-1);
      const first = percents.find((p) => p > 0);
      assert.ok(first >= before, `retry began at ${first}% after ${before}%: ${seen.join(" | ")}`);
    }
  }
  assert.equal(await dialog(s), null);

  // The service saw the rest asked for: ranged answers to the launcher.
  const requests = await launcherRequests();
  const partial = requests.filter((l) => l.includes("GET /downloads/torvane/macos") && l.includes('" 206 '));
  assert.ok(partial.length >= 3, requests.join("\n"));

  const bundle = world.bundle("torvane");
  assert.equal(await readFile(join(bundle, ".installed_version"), "utf8"), "1.2.0");
  assert.equal(await bundleVersion(bundle), "1.2.0");
  assert.ok(await exists(join(bundle, "Contents/MacOS/Torvane")));
  assert.deepEqual(await readdir(world.tmp), [], "neither the archive nor its part record is left behind");
});
