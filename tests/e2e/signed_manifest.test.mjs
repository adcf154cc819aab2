// The manifest's signature in the real window. The test flavour lists the local service's
// development key (tests/e2e/run.sh), as a release lists the maker's: a manifest changed on the
// service without being signed again offers nothing and lets nothing be installed; once it is
// signed again, the same window offers the update and installs.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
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
  saveScreenshot,
  waitForCard,
  waitForDialog,
  World,
} from "./lib/world.mjs";

const JOURNEY = { timeout: 120_000 };

// How many times the launcher asked for a path, whatever its query.
const fetched = async (path) => (await launcherRequests()).filter((l) => l.includes(`"GET ${path}?`) || l.includes(`"GET ${path} `)).length;

test("a manifest altered without its signature: no update offered, no install; signed again: both work", JOURNEY, async (t) => {
  const world = await World.create(t);
  await world.seedInstalled("torvane");
  // A newer Torvane, its archive served, and the manifest that names it left with the old signature.
  await world.service("publish", "torvane", "1.3.0", "--unsigned");
  const app = await world.startLauncher();
  const s = app.session;

  // The launcher fetches the pair, and once more in case it caught a publication half-way; then
  // the page's check is over, refused.
  await waitFor(async () => (await fetched("/downloads/version.json.sig")) >= 2, {
    what: "the launcher's second look at the signature",
  });
  await waitForCard(s, "Torvane", installed("1.2.0"));
  await waitForCard(s, "Quilmet", notInstalled);

  // Quilmet's install cannot name an archive from a manifest the launcher refused.
  await clickInCard(s, "Quilmet", "Installer");
  const shown = await waitForDialog(s, { what: "the install's refusal" });
  assert.deepEqual(shown, {
    title: "Erreur d'installation",
    message: "L'installation a échoué:\n\nArchive absente du manifeste signé",
    buttons: ["OK"],
  });
  await saveScreenshot(s, "dialog-manifest-not-signed");
  // The check's answer reached the page before this install's: it offered nothing.
  const torvane = await card(s, "Torvane");
  assert.equal(torvane.badge, "Installé");
  assert.equal(torvane.tag, "v1.2.0");
  assert.ok(!torvane.buttons.includes("Mettre à jour"), JSON.stringify(torvane));
  assert.equal(await s.execute(() => document.documentElement.dataset.manifest ?? null), null, "no manifest taken in");
  assert.equal(await fetched("/downloads/quilmet/macos"), 0, "no archive asked for");
  assert.equal(await fetched("/downloads/version.json.sig"), 2, "nothing fetched after the refusal");
  await clickButton(s, "OK", '[role="alertdialog"]');
  await waitForCard(s, "Quilmet", notInstalled, { what: "Quilmet's card after the refusal" });

  // Signed again, as the publisher would: the next page load takes it in.
  await world.service("publish", "torvane", "1.3.0");
  const before = await world.manifestsServed();
  await s.navigate("app://localhost/");
  await app.pageReady();
  await world.manifestArrived(before);
  const offered = await waitForCard(s, "Torvane", (c) => c.badge === "Mise à jour", { what: "the update offer" });
  assert.equal(offered.tag, "v1.2.0→ v1.3.0");
  await clickInCard(s, "Torvane", "Mettre à jour");
  await waitForCard(s, "Torvane", installed("1.3.0"), { timeoutMs: 30_000, what: "the updated state" });
  await clickInCard(s, "Quilmet", "Installer");
  await waitForCard(s, "Quilmet", installed("0.3.0"), { timeoutMs: 30_000, what: "Quilmet installed" });
  assert.equal(await dialog(s), null);

  assert.equal(await bundleVersion(world.bundle("torvane")), "1.3.0");
  assert.equal(await readFile(join(world.bundle("quilmet"), ".installed_version"), "utf8"), "0.3.0");
  assert.ok(await exists(join(world.bundle("quilmet"), "Contents/MacOS/Quilmet")));
  // The serial accepted is kept for the next start, which refuses anything older.
  const kept = await readFile(join(world.home, "Library/Application Support/com.meridane.launcher/manifest-serial"), "utf8");
  assert.equal(Number(kept.trim()), (await world.manifest()).serial);
});
