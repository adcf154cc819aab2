// What the X server and the window manager say about a window, through the standard X tools.
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);

export async function tool(program, args) {
  const { stdout } = await run(program, args, { timeout: 10_000, env: process.env });
  return stdout;
}

// Top-level client windows whose _NET_WM_PID is `pid` and that are mapped or iconified.
export async function windowsOfPid(pid) {
  let out;
  try {
    out = await tool("xdotool", ["search", "--pid", String(pid)]);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
  const ids = out.split(/\s+/).filter(Boolean);
  const found = [];
  for (const id of ids) {
    const props = await tool("xprop", ["-id", id, "WM_STATE"]).catch(() => "");
    if (/window state:/.test(props)) found.push(id);
  }
  return found;
}

export async function geometry(id) {
  const out = await tool("xwininfo", ["-id", id]);
  const num = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: num("Absolute upper-left X"),
    y: num("Absolute upper-left Y"),
    width: num("Width"),
    height: num("Height"),
    mapped: /Map State:\s+IsViewable/.test(out),
  };
}

export async function screenSize() {
  const out = await tool("xwininfo", ["-root"]);
  return {
    width: Number(out.match(/Width:\s+(\d+)/)[1]),
    height: Number(out.match(/Height:\s+(\d+)/)[1]),
  };
}

export async function properties(id) {
  return tool("xprop", ["-id", id]);
}

// "Normal" or "Iconic", from ICCCM's WM_STATE, which the window manager maintains.
export async function wmState(id) {
  const out = await tool("xprop", ["-id", id, "WM_STATE"]);
  return out.match(/window state:\s+(\w+)/)?.[1];
}

// The functions field of _MOTIF_WM_HINTS (what the window manager may do to the window), or null
// when the hint leaves them to the window manager.
export const MWM_FUNC_MAXIMIZE = 0x10;
export async function motifFunctions(id) {
  const out = await tool("xprop", ["-id", id, "_MOTIF_WM_HINTS"]);
  const m = out.match(/=\s*(0x[0-9a-f]+),\s*(0x[0-9a-f]+)/i);
  if (!m) return null;
  return Number(m[1]) & 0x1 ? Number(m[2]) : null;
}

// The decorations field of _MOTIF_WM_HINTS, or null when the hint is absent.
export async function motifDecorations(id) {
  const out = await tool("xprop", ["-id", id, "_MOTIF_WM_HINTS"]);
  const m = out.match(/=\s*(0x[0-9a-f]+),\s*(0x[0-9a-f]+),\s*(0x[0-9a-f]+)/i);
  if (!m) return null;
  const flags = Number(m[1]);
  return flags & 0x2 ? Number(m[3]) : null;
}

// Every value a window property takes from now on, as xprop prints it, in order: a change that is
// undone at once still leaves its line here, where a later look would see nothing.
export async function spyProperty(id, property) {
  const spy = spawn("xprop", ["-spy", "-id", id, property], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  let rest = "";
  spy.stdout.setEncoding("utf8");
  spy.stdout.on("data", (chunk) => {
    const parts = (rest + chunk).split("\n");
    rest = parts.pop();
    lines.push(...parts);
  });
  // xprop prints the current value first: once it is there, every later change is seen.
  await new Promise((resolve, reject) => {
    const started = () => (lines.length > 0 ? resolve() : setTimeout(started, 10));
    spy.once("error", reject);
    started();
  });
  return { lines, stop: () => spy.kill() };
}

export async function netWmState(id) {
  const out = await tool("xprop", ["-id", id, "_NET_WM_STATE"]);
  return out.includes("=") ? out.split("=")[1].split(",").map((s) => s.trim()).filter(Boolean) : [];
}

// The window's pixels as the X server shows them, as PNG: what is on the screen, whichever renderer
// WebKit paints with. WebKitWebDriver's own screenshot waits for the page's next paint, which a
// page at rest under WebKit's shared-memory renderer never makes.
export async function windowScreenshot(id) {
  const { stdout } = await run("import", ["-window", id, "png:-"], {
    timeout: 10_000,
    env: process.env,
    encoding: "buffer",
    maxBuffer: 64 * 1024 * 1024,
  });
  return stdout;
}

// The one mapped window of the launcher on the screen, by its title.
export async function launcherWindow() {
  const out = await tool("xdotool", ["search", "--onlyvisible", "--name", "^Meridane Launcher$"]);
  const ids = out.split(/\s+/).filter(Boolean);
  if (ids.length !== 1) throw new Error(`expected one launcher window on the screen, found ${ids.length}`);
  return ids[0];
}

export async function rootScreenshot(file) {
  await tool("import", ["-window", "root", file]);
}

// Real key presses from the X server (XTEST), as a keyboard makes them: the focused window gets
// them the way it gets a person's, with the engine's own idea of each key's name.
export async function pressKey(windowId, key) {
  await tool("xdotool", ["windowfocus", "--sync", windowId]);
  await tool("xdotool", ["key", "--clearmodifiers", key]);
}
