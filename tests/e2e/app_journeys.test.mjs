// A person's journeys with the suite's apps, in the real window against the local download
// service: install, launch, update, uninstall, a corrupted download, and a page reload in the
// middle of an install. Each journey starts from an empty applications folder and a fresh HOME.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";

import { waitFor } from "./lib/wait.mjs";
import {
  bundleVersion,
  card,
  clickAt,
  clickButton,
  clickInCard,
  dialog,
  exists,
  fileText,
  installed,
  launcherRequests,
  notInstalled,
  recordedProgress,
  recordProgress,
  saveScreenshot,
  sha256,
  waitForCard,
  waitForDialog,
  World,
} from "./lib/world.mjs";

const JOURNEY = { timeout: 120_000 };

test("install Torvane: progress on the card, then Installé with its version and the bundle on disk", JOURNEY, async (t) => {
  const world = await World.create(t);
  // Padded and throttled so that the download lasts long enough to be seen.
  await world.service("publish", "torvane", "1.2.0", "--size", "3");
  await world.service("throttle", "300k");
  const app = await world.startLauncher();
  const s = app.session;

  // Nothing installed yet: every card offers "Installer" (beta access is on in this build).
  await world.manifestArrived();
  for (const name of ["Torvane", "Brisnel", "Quilmet"]) await waitForCard(s, name, notInstalled);
  await waitFor(async () => (await s.execute(() => document.querySelector("footer")?.textContent)) === "Meridane Creative Suite • v0.4.25", {
    what: "the footer's version",
  });
  await saveScreenshot(s, "startup-nothing-installed");

  await recordProgress(s, "Torvane");
  await clickInCard(s, "Torvane", "Installer");
  // Near the fraction the reference screenshot of this state shows (23 %), so that they compare.
  const downloading = await waitForCard(s, "Torvane", (c) => c.stage === "Téléchargement..." && /^\d+%$/.test(c.percent) && parseInt(c.percent, 10) >= 20, {
    what: "download progress past 20 %",
  });
  assert.deepEqual(downloading.buttons, ["Annuler"], "a card downloading offers only to stop");
  await saveScreenshot(s, "card-mid-install");

  await waitForCard(s, "Torvane", installed("1.2.0"), { timeoutMs: 30_000, what: "the installed state" });
  const seen = await recordedProgress(s);
  assert.equal(seen[0], "Démarrage... 0%");
  assert.ok(seen.some((e) => /^Téléchargement\.\.\. ([1-7]?\d)%$/.test(e)), seen.join(" | "));
  // Percentages only ever grow.
  const percents = seen.map((e) => Number(e.match(/(\d+)%$/)[1]));
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b), seen.join(" | "));
  assert.equal(await dialog(s), null);

  const bundle = world.bundle("torvane");
  assert.equal(await readFile(join(bundle, ".installed_version"), "utf8"), "1.2.0");
  assert.equal(await bundleVersion(bundle), "1.2.0");
  assert.ok(await exists(join(bundle, "Contents/MacOS/Torvane")));
  assert.deepEqual(await readdir(world.tmp), [], "the downloaded archive is left behind");
});

test("launch Torvane: the sample app records that it ran", JOURNEY, async (t) => {
  const world = await World.create(t);
  await world.seedInstalled("torvane");
  const app = await world.startLauncher();
  const s = app.session;

  await waitForCard(s, "Torvane", installed("1.2.0"));
  await clickInCard(s, "Torvane", "Lancer");
  const log = await waitFor(async () => {
    const text = await fileText(world.appsLog);
    return text.includes("Torvane 1.2.0 started") ? text : null;
  }, { timeoutMs: 10_000, what: "the sample app's log line" });
  assert.equal(log.trim().split("\n").length, 1, log);
  assert.equal(await dialog(s), null);
});

test("publish a newer Torvane: after a reload the card offers the update, which completes", JOURNEY, async (t) => {
  const world = await World.create(t);
  await world.seedInstalled("torvane");
  await world.seedInstalled("brisnel");
  const app = await world.startLauncher();
  const s = app.session;
  await waitForCard(s, "Torvane", installed("1.2.0"));

  await world.service("publish", "torvane", "1.3.0");
  // The manifest is read once per page load: nothing changes until the page loads again.
  await s.navigate("app://localhost/");
  await app.pageReady();
  const offered = await waitForCard(s, "Torvane", (c) => c.badge === "Mise à jour", { what: "the update offer" });
  assert.equal(offered.tag, "v1.2.0→ v1.3.0");
  assert.deepEqual(offered.buttons, ["Mettre à jour", "Désinstaller"]);
  // The three card states side by side.
  await waitForCard(s, "Brisnel", installed("0.9.1"));
  await waitForCard(s, "Quilmet", notInstalled);
  await saveScreenshot(s, "three-card-states");
  await s.execute(() => document.querySelector('article[aria-label="Quilmet"]').scrollIntoView({ block: "end" }));
  await saveScreenshot(s, "three-card-states-scrolled");
  await s.execute(() => { document.querySelector("main").scrollTop = 0; });

  await clickInCard(s, "Torvane", "Mettre à jour");
  await waitForCard(s, "Torvane", installed("1.3.0"), { timeoutMs: 30_000, what: "the updated state" });
  assert.equal(await dialog(s), null, "no Mise à jour incomplète");
  assert.equal(await readFile(join(world.bundle("torvane"), ".installed_version"), "utf8"), "1.3.0");
  assert.equal(await bundleVersion(world.bundle("torvane")), "1.3.0");
});

test("an update by patch set: only the patch set is fetched, and the card ends installed with the new version", JOURNEY, async (t) => {
  const world = await World.create(t);
  const app = await world.startLauncher();
  const s = app.session;
  // Installed by the launcher itself, so that the copy is the one the patch set starts from.
  await world.manifestArrived();
  await clickInCard(s, "Torvane", "Installer");
  await waitForCard(s, "Torvane", installed("1.2.0"), { timeoutMs: 30_000, what: "the first install" });

  await world.service("publish", "torvane", "1.3.0");
  const manifest = await world.manifest();
  assert.ok(manifest.torvane.delta_url_mac, "the service publishes patch sets");
  await s.navigate("app://localhost/");
  await app.pageReady();
  await waitForCard(s, "Torvane", (c) => c.badge === "Mise à jour", { what: "the update offer" });
  const before = (await launcherRequests()).length;
  await clickInCard(s, "Torvane", "Mettre à jour");
  await waitForCard(s, "Torvane", installed("1.3.0"), { timeoutMs: 30_000, what: "the updated state" });
  assert.ok((await card(s, "Torvane")).buttons.includes("Lancer"));
  assert.equal(await dialog(s), null);

  const requests = (await launcherRequests()).slice(before);
  assert.ok(requests.some((l) => l.includes('"GET /downloads/torvane/1.3.0/from-1.2.0.patch')), requests.join("\n"));
  assert.ok(!requests.some((l) => l.includes("/downloads/torvane/macos")), requests.join("\n"));
  assert.equal(await readFile(join(world.bundle("torvane"), ".installed_version"), "utf8"), "1.3.0");
  assert.equal(await bundleVersion(world.bundle("torvane")), "1.3.0");
});

test("uninstall Torvane with confirmation: the card is available again and its data is gone", JOURNEY, async (t) => {
  const world = await World.create(t);
  await world.seedInstalled("torvane");
  const data = [
    "Library/Application Support/Torvane",
    "Library/Application Support/torvane",
    "Library/Caches/Torvane",
    "Library/Caches/com.torvane.app",
    "Library/Saved Application State/com.torvane.app.savedState",
    "Library/WebKit/com.torvane.app",
    "Library/Preferences/com.torvane.app.plist",
  ];
  await world.seedHomeFolders(data);
  const app = await world.startLauncher();
  const s = app.session;
  await waitForCard(s, "Torvane", installed("1.2.0"));

  // A click beside the confirmation cancels it.
  await clickInCard(s, "Torvane", "Désinstaller");
  const asked = await waitForDialog(s);
  assert.deepEqual(asked, {
    title: "Désinstaller Torvane",
    message: "Voulez-vous vraiment désinstaller cette application ?",
    buttons: ["Annuler", "Confirmer"],
  });
  await saveScreenshot(s, "dialog-uninstall-confirmation");
  await clickAt(s, 100, 350);
  await waitFor(async () => (await dialog(s)) === null, { what: "the confirmation to close" });
  assert.ok(await exists(world.bundle("torvane")));
  assert.ok((await card(s, "Torvane")).buttons.includes("Lancer"));

  await clickInCard(s, "Torvane", "Désinstaller");
  await waitForDialog(s);
  await clickButton(s, "Confirmer", '[role="alertdialog"]');
  await waitForCard(s, "Torvane", notInstalled, { what: "the card to offer Installer again" });
  assert.equal(await exists(world.bundle("torvane")), false);
  for (const relative of data) assert.equal(await exists(join(world.home, relative)), false, relative);
  await waitFor(async () => (await dialog(s)) === null, { what: "the confirmation to close" });
});

test("a corrupted archive: the error names both digests and the installed copy is intact", JOURNEY, async (t) => {
  const world = await World.create(t);
  await world.seedInstalled("torvane");
  const before = await sha256(join(world.bundle("torvane"), "Contents/MacOS/Torvane"));
  // Without patch sets: the update fetches the archive, whose digest the manifest gets wrong.
  await world.service("publish", "torvane", "1.3.0", "--no-delta");
  await world.service("corrupt", "torvane");
  const expected = (await world.manifest()).torvane.sha256_mac;
  const actual = await sha256(world.archive("torvane"));
  assert.notEqual(expected, actual);

  const app = await world.startLauncher();
  const s = app.session;
  await waitForCard(s, "Torvane", (c) => c.badge === "Mise à jour");
  await clickInCard(s, "Torvane", "Mettre à jour");

  const shown = await waitForDialog(s, { what: "the install error" });
  assert.deepEqual(shown, {
    title: "Erreur d'installation",
    message: `L'installation a échoué:\n\nSHA-256 invalide.\nAttendu: ${expected}\nObtenu:  ${actual}`,
    buttons: ["OK"],
  });
  await saveScreenshot(s, "dialog-install-error");
  // The card is back to its buttons in its former state.
  const after = await card(s, "Torvane");
  assert.equal(after.badge, "Mise à jour");
  assert.deepEqual(after.buttons, ["Mettre à jour", "Désinstaller"]);

  const bundle = world.bundle("torvane");
  assert.equal(await readFile(join(bundle, ".installed_version"), "utf8"), "1.2.0");
  assert.equal(await bundleVersion(bundle), "1.2.0");
  assert.equal(await sha256(join(bundle, "Contents/MacOS/Torvane")), before);
  assert.deepEqual(await readdir(world.tmp), [], "the rejected archive is deleted");

  await clickButton(s, "OK", '[role="alertdialog"]');
  await waitFor(async () => (await dialog(s)) === null, { what: "the dialog to close" });
});

test("a page reload during an install: the next event puts the progress back on the card", JOURNEY, async (t) => {
  const world = await World.create(t);
  // Slow enough that the reload is over long before the download.
  await world.service("publish", "torvane", "1.2.0", "--size", "3");
  await world.service("throttle", "300k");
  const app = await world.startLauncher();
  const s = app.session;
  await world.manifestArrived();
  await waitForCard(s, "Torvane", notInstalled);

  await clickInCard(s, "Torvane", "Installer");
  await waitForCard(s, "Torvane", (c) => c.stage === "Téléchargement..." && c.percent !== "0%", { what: "download progress" });
  await s.navigate("app://localhost/");
  await app.pageReady();

  const resumed = await waitForCard(s, "Torvane", (c) => c.stage === "Téléchargement...", {
    what: "progress after the reload",
  });
  assert.match(resumed.percent, /^\d+%$/);
  assert.equal(resumed.buttons.length, 0);
  await waitForCard(s, "Torvane", installed("1.2.0"), { timeoutMs: 30_000, what: "the installed state" });
  assert.equal(await dialog(s), null, "a completion after a reload is not compared");
  assert.equal(await readFile(join(world.bundle("torvane"), ".installed_version"), "utf8"), "1.2.0");
});
