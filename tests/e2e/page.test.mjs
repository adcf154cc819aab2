// The page in the launcher's real window: it loads under its policy, and the transport answers
// the launcher's commands and refuses everything else with a plain message string.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Launcher } from "./lib/launcher.mjs";
import { invoke, invokeRaw } from "./lib/webdriver.mjs";
import { waitFor } from "./lib/wait.mjs";

let app;
before(async () => {
  app = await Launcher.start();
  await app.pageReady();
});
after(() => app?.stop());

test("the page loads from the embedded copy and shows the native answers", async () => {
  assert.equal(await app.session.url(), "app://localhost/");
  assert.equal(await app.session.title(), "Meridane Launcher");
  await waitFor(() => app.session.execute(() => document.body.innerText.includes("0.4.25")), {
    what: "the version on the page",
  });
});

test("get_platform and get_current_version answer through the real transport", async () => {
  const platform = await invokeRaw(app.session, { cmd: "get_platform", args: {} });
  assert.deepEqual(platform, { rawType: "string", raw: '{"ok":"macos"}', parsed: { ok: "macos" } });
  assert.deepEqual(await invoke(app.session, "get_current_version"), { ok: "0.4.25" });
});

test("refusals come back as one plain message string", async () => {
  const cases = [
    [{ cmd: "get_Platform", args: {} }, "Commande inconnue: get_Platform"],
    [{ cmd: "launch_the_missiles", args: {} }, "Commande inconnue: launch_the_missiles"],
    [{ cmd: "get_app_status", args: {} }, "Argument manquant 'appId' pour la commande get_app_status"],
    [
      { cmd: "get_app_status", args: { appId: 3 } },
      "Argument 'appId' de la commande get_app_status: une chaîne de caractères est attendue",
    ],
    [{ cmd: "window:hide", args: {} }, "Action non autorisée: window:hide"],
    [{ cmd: "window:set_title", args: { title: "Autre" } }, "Action non autorisée: window:set_title"],
    [{ cmd: "opener:open_url", args: { url: "file:///etc/passwd" } }, "Adresse non autorisée: file:///etc/passwd"],
    ["not json", "Message invalide: un objet JSON {cmd, args} est attendu"],
    [JSON.stringify({ args: {} }), 'Message invalide: le nom de commande "cmd" manque'],
  ];
  for (const [message, expected] of cases) {
    const reply = await invokeRaw(app.session, message);
    assert.equal(reply.rawType, "string", JSON.stringify(message));
    assert.deepEqual(reply.parsed, { err: expected }, JSON.stringify(message));
  }
  // The title a refused set_title would have changed is untouched.
  assert.equal(await app.session.title(), "Meridane Launcher");
});

test("the page's bridge rejects with the plain string, never an Error", async (t) => {
  const outcome = await app.session.executeAsync(async () => {
    let bridge;
    try {
      bridge = await import("/assets/bridge.js");
    } catch {
      return null;
    }
    const settle = (p) =>
      p.then(
        (value) => ({ value }),
        (reason) => ({ type: typeof reason, isError: reason instanceof Error, reason }),
      );
    return Promise.all([settle(bridge.invoke("nope")), settle(bridge.invoke("get_app_status", {})), settle(bridge.invoke("get_platform"))]);
  });
  if (outcome === null) {
    t.skip("this page bundles its bridge: nothing to import");
    return;
  }
  assert.deepEqual(outcome, [
    { type: "string", isError: false, reason: "Commande inconnue: nope" },
    { type: "string", isError: false, reason: "Argument manquant 'appId' pour la commande get_app_status" },
    { value: "macos" },
  ]);
});

test("many calls in flight are each answered once", async () => {
  const replies = await app.session.executeAsync(async () => {
    const ipc = window.webkit.messageHandlers.ipc;
    const calls = [];
    for (let i = 0; i < 300; i += 1) {
      const cmd = ["get_platform", "get_current_version", "nope", "window:hide"][i % 4];
      calls.push(ipc.postMessage(JSON.stringify({ cmd, args: {} })));
    }
    return Promise.all(calls);
  });
  assert.equal(replies.length, 300);
  const expected = ['{"ok":"macos"}', '{"ok":"0.4.25"}', '{"err":"Commande inconnue: nope"}', '{"err":"Action non autorisée: window:hide"}'];
  replies.forEach((reply, i) => assert.equal(reply, expected[i % 4], `call ${i}`));
});

test("the policy carries the module script's hash and refuses an inline script", async () => {
  const seen = await app.session.executeAsync(async () => {
    const violation = new Promise((resolve) =>
      document.addEventListener("securitypolicyviolation", (e) => resolve({ directive: e.violatedDirective, policy: e.originalPolicy }), { once: true }),
    );
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.body.appendChild(script);
    const reported = await Promise.race([violation, new Promise((r) => setTimeout(() => r(null), 2000))]);
    const module = document.querySelector('script[type="module"]');
    return {
      ran: window.__inlineRan === true,
      reported,
      integrity: module?.getAttribute("integrity"),
      moduleRan: !!window.__meridane,
    };
  });
  assert.equal(seen.ran, false, "the inline script ran");
  assert.equal(seen.moduleRan, true, "the module script did not run");
  assert.match(seen.integrity ?? "", /^sha256-[A-Za-z0-9+/]{43}=$/);
  assert.ok(seen.reported, "no policy violation was reported");
  assert.match(seen.reported.directive, /^script-src/);
  assert.equal(
    seen.reported.policy,
    `default-src 'self'; script-src 'self' '${seen.integrity}'; style-src 'self' 'unsafe-inline'; ` +
      "img-src 'self' asset: blob: data:; font-src 'self' data:; connect-src ipc:",
  );
});

test("the local-file scheme admits no path", async () => {
  const outcome = await app.session.executeAsync(
    () =>
      new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve("loaded");
        image.onerror = () => resolve("refused");
        image.src = "asset://localhost/usr/share/icons/hicolor/index.theme";
      }),
  );
  assert.equal(outcome, "refused");
});

test("navigation away from the app's origin is refused", async () => {
  const before = await app.session.url();
  await app.session.execute(() => {
    window.location.href = "https://example.com/";
  });
  // The shell logs its refusal once it has decided: after that line the navigation cannot happen.
  await waitFor(async () => (await app.log()).includes("Navigation refusée: https://example.com/"), {
    what: "the shell's decision on the navigation",
  });
  assert.equal(await app.session.url(), before);
  assert.equal(await app.session.execute(() => window.open("https://example.com/")), null);
});

test("an unknown asset path yields the entry document", async () => {
  for (const path of ["/assets/logo-missing.png", "/some/route"]) {
    await app.session.navigate(`app://localhost${path}`);
    assert.equal(await app.session.url(), `app://localhost${path}`);
    const doc = await app.session.execute(() => ({
      title: document.title,
      module: document.querySelector('script[type="module"]')?.hasAttribute("integrity"),
    }));
    assert.deepEqual(doc, { title: "Meridane Launcher", module: true }, path);
  }
  await app.session.navigate("app://localhost/");
  await app.pageReady();
});
