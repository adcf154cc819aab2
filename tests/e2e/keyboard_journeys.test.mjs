// The launcher worked from the keyboard, with real key presses from the X server, and checked
// by axe-core the way a screen reader user meets it: dialogs keep Tab and Shift+Tab inside and
// give focus back where the user was; a download can be stopped and continued later.
import assert from "node:assert/strict";
import { readdir, readFile, stat } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";

import { repoRoot } from "./lib/launcher.mjs";
import { waitFor } from "./lib/wait.mjs";
import {
  card,
  clickInCard,
  dialog,
  installed,
  notInstalled,
  recordedProgress,
  recordProgress,
  saveScreenshot,
  waitForCard,
  waitForDialog,
  SERVICE_STATE,
  World,
} from "./lib/world.mjs";
import * as x11 from "./lib/x11.mjs";

const JOURNEY = { timeout: 150_000 };
const AXE = join(repoRoot, "ui/node_modules/axe-core/axe.min.js");

// Contrast that the launcher's look sets on purpose, faint by design, that axe-core fails: each
// accepted by the text it draws, with the reason. Elsewhere axe-core 4.14 leaves the contrast of
// text over the page's translucent layers and gradients undecided rather than failing it; each
// check's diagnostic says what it left undecided.
const DESIGNED_FAINT = [
  [/^Général$/, "the settings' section heading in white 40 %, as the look sets it"],
  [/^Meridane Creative Suite$/, "the settings' suite line under the version, white 40 %, as the look sets it"],
  [/^Zone de Danger$/, "the danger zone's heading in #ff6467 at 60 %, as the look sets it"],
];

async function axe(session) {
  const loaded = await session.execute(() => typeof window.axe);
  if (loaded !== "object") {
    await session.call("POST", "/execute/sync", { script: `${await readFile(AXE, "utf8")}\nreturn typeof window.axe;`, args: [] });
  }
  return session.executeAsync(() => {
    const nodes = (list) =>
      list.flatMap((v) =>
        v.nodes.map((n) => {
          const target = n.target.join(" ");
          return { id: v.id, target, text: (document.querySelector(target)?.textContent ?? "").trim().slice(0, 60) };
        }),
      );
    return window.axe
      .run(document, { resultTypes: ["violations", "incomplete"] })
      .then((r) => ({ violations: nodes(r.violations), incomplete: nodes(r.incomplete) }));
  });
}

// Runs axe-core on the page as it is: no violation but the designed contrasts listed above.
async function assertAccessible(t, session, where) {
  const { violations, incomplete } = await axe(session);
  const unexpected = violations
    .filter((v) => !(v.id === "color-contrast" && DESIGNED_FAINT.some(([text]) => text.test(v.text))))
    .map((v) => `${v.id}: ${v.target} "${v.text}"`);
  assert.deepEqual(unexpected, [], `axe-core on ${where}`);
  const undecided = [...new Set(incomplete.map((v) => v.id))];
  t.diagnostic(`axe-core on ${where}: ${violations.length} accepted, left undecided: ${undecided.join(", ") || "none"}`);
}

// What a screen reader is given for the elements `selector` finds: the role and the name the
// engine itself computes (WebDriver's computed role and label), not the attributes the page wrote.
async function accessibleView(session, selector) {
  const refs = await session.call("POST", "/elements", { using: "css selector", value: selector });
  const view = [];
  for (const ref of refs) {
    const id = Object.values(ref)[0];
    const role = await session.call("GET", `/element/${id}/computedrole`);
    const name = await session.call("GET", `/element/${id}/computedlabel`);
    view.push(`${role}: ${name}`);
  }
  return view;
}

// What the card's polite live region holds, which a screen reader reads out when it changes.
function announced(session, appId) {
  return session.execute((id) => document.querySelector(`[data-testid="live-${id}"]`)?.textContent ?? null, appId);
}

// Keys the page has received, counted before any of its handlers runs: a press is over for the
// page once the count has moved, and whatever it did to the focus is done.
async function watchKeys(session) {
  await session.execute(() => {
    if (window.__keys !== undefined) return;
    window.__keys = 0;
    window.__keyNames = [];
    window.addEventListener(
      "keydown",
      (e) => {
        window.__keys++;
        const name = `${e.shiftKey ? "shift+" : ""}${e.code}: key "${e.key}"`;
        if (!window.__keyNames.includes(name)) window.__keyNames.push(name);
      },
      true,
    );
  });
}

async function press(session, key) {
  await watchKeys(session);
  const before = await session.execute(() => window.__keys);
  await x11.pressKey(await x11.launcherWindow(), key);
  await waitFor(async () => (await session.execute(() => window.__keys)) > before, { what: `${key} to reach the page` });
}

function focused(session, scope = null) {
  return session.execute((where) => {
    const a = document.activeElement;
    return {
      inside: where ? !!document.querySelector(where)?.contains(a) : null,
      name: a?.getAttribute("aria-label") || a?.textContent?.trim().slice(0, 40) || a?.tagName || null,
    };
  }, scope);
}

async function focusOn(session, selector) {
  await session.execute((css) => document.querySelector(css).focus(), selector);
}

// Ten presses of Tab, then ten of Shift+Tab: focus never leaves `scope`.
async function tabAround(session, scope) {
  const visited = new Set();
  for (const key of ["Tab", "shift+Tab"]) {
    for (let i = 1; i <= 10; i++) {
      await press(session, key);
      const where = await focused(session, scope);
      assert.ok(where.inside, `${key} #${i} left ${scope} for ${where.name}`);
      visited.add(where.name);
    }
  }
  return [...visited].sort();
}

test("settings, collapsed and with the danger zone open: the keyboard stays in, then returns to the gear", JOURNEY, async (t) => {
  const world = await World.create(t);
  const app = await world.startLauncher();
  const s = app.session;
  await world.manifestArrived();
  await waitForCard(s, "Torvane", notInstalled);
  await assertAccessible(t, s, "the first screen");
  // The visible texts are the same on every card; the names a reader lists are not.
  const names = await accessibleView(s, "article button");
  assert.ok(names.length >= 2, names.join(" | "));
  for (const entry of names) assert.match(entry, /^button: (Installer|Lancer|Mettre à jour|Désinstaller) (Torvane|Brisnel|Quilmet)$/);
  assert.equal(new Set(names).size, names.length, names.join(" | "));

  await focusOn(s, 'button[aria-label="Paramètres"]');
  await press(s, "Return");
  await waitFor(() => s.execute(() => !!document.querySelector('[role="dialog"]')), { what: "the settings dialog" });
  assert.deepEqual(await tabAround(s, '[role="dialog"]'), ["Désinstallation ComplèteSupprime le Laun", "Fermer"]);

  await focusOn(s, '[role="dialog"] button.text-left');
  await press(s, "Return");
  assert.deepEqual(await focused(s, '[role="dialog"]'), { inside: true, name: "Annuler" });
  await assertAccessible(t, s, "the settings with the danger zone open");
  assert.deepEqual(await tabAround(s, '[role="dialog"]'), ["Annuler", "Fermer", "Tout Supprimer"]);

  await press(s, "Escape");
  await waitFor(() => s.execute(() => !document.querySelector('[role="dialog"]')), { what: "the settings to close" });
  assert.equal((await focused(s)).name, "Paramètres");
  t.diagnostic(`keys as the page saw them: ${(await s.execute(() => window.__keyNames)).join("; ")}`);
});

test("the uninstall confirmation keeps the keyboard, and a confirmed uninstall leaves it on Installer", JOURNEY, async (t) => {
  const world = await World.create(t);
  await world.seedInstalled("torvane");
  const app = await world.startLauncher();
  const s = app.session;
  await waitForCard(s, "Torvane", installed("1.2.0"));

  const trash = 'article[aria-label="Torvane"] button[title="Désinstaller"]';
  await focusOn(s, trash);
  await press(s, "Return");
  await waitForDialog(s);
  await assertAccessible(t, s, "the uninstall confirmation");
  assert.deepEqual(await tabAround(s, '[role="alertdialog"]'), ["Annuler", "Confirmer"]);
  await press(s, "Escape");
  await waitFor(async () => (await dialog(s)) === null, { what: "the confirmation to close" });
  assert.equal((await focused(s)).name, "Désinstaller Torvane");

  await press(s, "Return");
  await waitForDialog(s);
  await press(s, "Tab");
  assert.equal((await focused(s)).name, "Confirmer");
  await press(s, "Return");
  await waitForCard(s, "Torvane", notInstalled, { what: "the card to offer Installer again" });
  await waitFor(async () => (await focused(s)).name === "Installer Torvane", { what: "focus on the card's new action" });
});

test("the error dialog keeps the keyboard and gives it back to the card's button", JOURNEY, async (t) => {
  const world = await World.create(t);
  await world.seedInstalled("torvane");
  // Without patch sets: the update fetches the archive, whose digest the manifest gets wrong.
  await world.service("publish", "torvane", "1.3.0", "--no-delta");
  await world.service("corrupt", "torvane");
  const app = await world.startLauncher();
  const s = app.session;
  await waitForCard(s, "Torvane", (c) => c.badge === "Mise à jour");

  await focusOn(s, 'article[aria-label="Torvane"] button[aria-label="Mettre à jour Torvane"]');
  await press(s, "Return");
  await waitForDialog(s, { what: "the install error" });
  await assertAccessible(t, s, "the error dialog");
  await waitFor(async () => (await announced(s, "torvane")) === "Torvane : échec de l'installation", {
    what: "the failure announced",
  });
  assert.deepEqual(await tabAround(s, '[role="alertdialog"]'), ["OK"]);

  // In a small window the text scrolls, can be reached to be scrolled, and OK stays in view.
  const win = await x11.launcherWindow();
  await x11.tool("xdotool", ["windowsize", "--sync", win, "500", "350"]);
  const small = await waitFor(
    () =>
      s.execute(() => {
        if (window.innerHeight > 350) return null;
        const box = document.querySelector('[role="alertdialog"]');
        const ok = [...box.querySelectorAll("button")].find((b) => b.textContent === "OK").getBoundingClientRect();
        const text = box.querySelector("[tabindex='0']");
        if (!text) return null; // the page has not yet seen the new size
        return {
          okInView: ok.top >= 0 && ok.bottom <= window.innerHeight,
          panelInView: box.getBoundingClientRect().top >= 0,
          textScrolls: !!text && text.scrollHeight > text.clientHeight,
        };
      }),
    { what: "the dialog's text to become scrollable at 500×350" },
  );
  assert.deepEqual(small, { okInView: true, panelInView: true, textScrolls: true });
  await saveScreenshot(s, "dialog-install-error-small-window");
  assert.equal((await tabAround(s, '[role="alertdialog"]')).length, 2, "the text and OK");
  await x11.tool("xdotool", ["windowsize", "--sync", win, "1000", "700"]);
  await waitFor(() => s.execute(() => window.innerHeight === 700), { what: "the window back at 1000×700" });
  await focusOn(s, '[role="alertdialog"] button');
  await press(s, "Return");
  await waitFor(async () => (await dialog(s)) === null, { what: "the error dialog to close" });
  assert.equal((await focused(s)).name, "Mettre à jour Torvane");
});

test("stop a download near 30 %: the card is back with no dialog, and the next install continues the part", JOURNEY, async (t) => {
  const world = await World.create(t);
  // Some twenty seconds of download: the screenshot and the checks made at 30 % end long before it.
  await world.service("publish", "torvane", "1.2.0", "--size", "6");
  await world.service("throttle", "300k");
  const app = await world.startLauncher();
  const s = app.session;
  await world.manifestArrived();
  await waitForCard(s, "Torvane", notInstalled);
  const size = (await stat(world.archive("torvane"))).size;

  await clickInCard(s, "Torvane", "Installer");
  await waitForCard(s, "Torvane", (c) => c.stage === "Téléchargement..." && parseInt(c.percent, 10) >= 24, {
    timeoutMs: 30_000,
    what: "the download past 30 % of the archive",
  });
  await saveScreenshot(s, "card-downloading-cancel");
  await assertAccessible(t, s, "a card mid-install");
  assert.match(await announced(s, "torvane"), /^Torvane : Téléchargement\.\.\.$/);
  assert.deepEqual(await accessibleView(s, 'article[aria-label="Torvane"] button'), [
    "button: Annuler le téléchargement de Torvane",
  ]);
  const bar = await s.execute(() => {
    const b = document.querySelector('article[aria-label="Torvane"] [role="progressbar"]');
    return { now: b.getAttribute("aria-valuenow"), text: b.getAttribute("aria-valuetext") };
  });
  assert.match(bar.now, /^\d+$/, "a whole percentage");
  assert.match(bar.text, /^Téléchargement\.\.\. \d+ %$/);
  assert.deepEqual(await accessibleView(s, 'article[aria-label="Torvane"] [role="progressbar"]'), ["progressbar: Torvane"]);
  const asked = performance.now();
  await clickInCard(s, "Torvane", "Annuler");
  await waitForCard(s, "Torvane", notInstalled, { what: "the card back to Installer" });
  t.diagnostic(`the card was back ${Math.round(performance.now() - asked)} ms after "Annuler"`);
  assert.equal(await dialog(s), null, "a stopped download is no error");
  assert.equal(await announced(s, "torvane"), "Torvane : téléchargement annulé");

  const kept = (await stat(join(world.tmp, "torvane.zip"))).size;
  assert.ok(kept >= size * 0.3 && kept < size, `kept ${kept} of ${size} bytes`);
  assert.ok((await readdir(world.tmp)).length > 1, "the part's record is kept beside it");

  // Still throttled, so that the page shows where the download starts again.
  await recordProgress(s, "Torvane");
  await clickInCard(s, "Torvane", "Installer");
  await waitForCard(s, "Torvane", installed("1.2.0"), { timeoutMs: 30_000, what: "the installed state" });
  assert.equal(await announced(s, "torvane"), "Torvane : installation terminée");
  const seen = await recordedProgress(s);
  const downloaded = seen.filter((e) => e.startsWith("Téléchargement...")).map((e) => parseInt(e.split(" ")[1], 10));
  const keptPercent = Math.floor((kept / size) * 80);
  // From the first event at 0 the bar jumps to the kept fraction: nothing below it is fetched again.
  assert.ok(downloaded.some((p) => p >= keptPercent && p < 80), `${seen.join(" | ")}; kept ${keptPercent}%`);
  assert.deepEqual(downloaded.filter((p) => p > 0 && p < keptPercent), [], `${seen.join(" | ")}; kept ${keptPercent}%`);
  const log = await readFile(join(SERVICE_STATE, "nginx/access.log"), "utf8");
  assert.match(log, /GET \/downloads\/torvane\/macos[^"]*" 206 /, "the archive asked for from the kept byte on");
  assert.equal(await readFile(join(world.bundle("torvane"), ".installed_version"), "utf8"), "1.2.0");
  assert.deepEqual(await readdir(world.tmp), [], "the archive and its record are gone");
  assert.equal((await card(s, "Torvane")).badge, "Installé");
});
