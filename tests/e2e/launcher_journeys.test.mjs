// Journeys that end the launcher: its own update from the banner, and the full removal from the
// settings dialog. Both run a copy of the built bundle, since each replaces or deletes the running
// launcher's bundle.
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";

import { waitFor } from "./lib/wait.mjs";
import {
  APPLICATIONS,
  BUNDLES,
  bundleVersion,
  clickButton,
  exists,
  fileText,
  pageText,
  saveScreenshot,
  waitForCard,
  World,
} from "./lib/world.mjs";

const JOURNEY = { timeout: 120_000 };

test("the launcher update banner: Mettre à jour restarts into the new bundle", JOURNEY, async (t) => {
  const world = await World.create(t);
  // The service's stub launcher bundle: its executable only records that it was started.
  await world.service("launcher", "0.5.0");
  const bundle = join(world.dir, "installed", "Meridane Launcher.app");
  const app = await world.startLauncher({ executable: await world.copyLauncher(bundle) });
  const s = app.session;

  const banner = await waitFor(() => s.execute(() => document.querySelector('[role="status"]')?.textContent ?? null), {
    what: "the update banner",
  });
  assert.equal(banner, "Nouvelle version du Launcher disponiblev0.4.25 → v0.5.0Mettre à jour");
  await saveScreenshot(s, "launcher-update-banner");

  await clickButton(s, "Mettre à jour", '[role="status"]');
  // "restarting" comes half a second before the process ends: poll tightly.
  const restarting = await waitFor(
    () =>
      s.execute(() => {
        const stage = document.querySelector('[data-testid="launcher-stage"]');
        return stage?.textContent === "L'application va redémarrer..." ? stage.nextElementSibling.textContent : null;
      }),
    { timeoutMs: 20_000, intervalMs: 20, what: "the restart notice" },
  );
  assert.equal(restarting, "100%");
  assert.equal(await app.exitStatus(15_000), 0);
  const exited = Date.now();

  // The script waits five seconds, swaps the bundles and opens the new one through `open`.
  const log = await waitFor(async () => {
    const text = await fileText(world.launcherLog);
    return text.includes("Meridane Launcher 0.5.0 started") ? text : null;
  }, { timeoutMs: 15_000, what: "the new bundle's executable to start" });
  assert.ok(Date.now() - exited < 10_000, `the new launcher started ${Date.now() - exited} ms after the exit`);
  assert.equal(log.trim().split("\n").length, 1, log);
  assert.equal(await bundleVersion(bundle), "0.5.0");
  // The script's private folder and the hidden staging folder beside the bundle (the old copy
  // after the swap) both go once the new launcher has started.
  const staging = ".Meridane Launcher.app.update-";
  const leftovers = async () => [
    ...(await readdir(world.tmp)).filter((n) => n.startsWith("meridane-update-")),
    ...(await readdir(join(world.dir, "installed"))).filter((n) => n.startsWith(staging)),
  ];
  await waitFor(async () => ((await leftovers()).length === 0 ? true : null), {
    timeoutMs: 5_000,
    what: "the script to clear its folders",
  });
});

test("Désinstallation Complète → Tout Supprimer removes the suite and the launcher, which exits 0", JOURNEY, async (t) => {
  const world = await World.create(t);
  for (const app of Object.keys(BUNDLES)) await world.seedInstalled(app);
  const launcherFolders = [
    "Library/Application Support/com.meridane.launcher",
    "Library/Caches/com.meridane.launcher",
    "Library/Saved Application State/com.meridane.launcher.savedState",
    "Library/WebKit/com.meridane.launcher",
    "Library/Logs/Meridane Launcher",
    "Library/Application Support/com.brisnel.app",
    "Library/Application Support/com.torvane.app",
  ];
  await world.seedHomeFolders(launcherFolders);
  // Installed where the full removal looks for the launcher's own bundle.
  const executable = await world.copyLauncher(join(APPLICATIONS, "Meridane Launcher.app"));
  const app = await world.startLauncher({ executable });
  const s = app.session;
  await waitForCard(s, "Quilmet", (c) => c.badge === "Installé");

  await clickButton(s, "Paramètres");
  await waitFor(async () => (await pageText(s)).includes("Version du Launcher: v0.4.25"), { what: "the settings dialog" });
  await clickButton(s, "Désinstallation Complète", '[role="dialog"]');
  await waitFor(async () => (await pageText(s)).includes("Êtes-vous absolument sûr ?"), { what: "the confirmation" });
  await saveScreenshot(s, "settings-danger-zone-expanded");

  await clickButton(s, "Tout Supprimer", '[role="dialog"]').catch(() => {
    // The reply may not leave a process that is ending.
  });
  assert.equal(await app.exitStatus(15_000), 0);
  assert.deepEqual(await readdir(APPLICATIONS), [], "bundles left in the applications folder");
  for (const relative of launcherFolders) assert.equal(await exists(join(world.home, relative)), false, relative);
});
