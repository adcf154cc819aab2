// A small WebDriver client over plain HTTP (fetch), enough to drive the launcher's window through
// WebKitWebDriver. Every request has a deadline: a driver that cannot reach the application
// hangs rather than failing.

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ""} ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.value = value;
  }
}

async function request(base, method, path, body, timeoutMs) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new WebDriverError(method, path, response.status, { message: text });
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed.value);
  return parsed.value;
}

export class Session {
  constructor(driverUrl, id, timeoutMs) {
    this.driverUrl = driverUrl;
    this.id = id;
    this.timeoutMs = timeoutMs;
  }

  // Starts the application `binary` (with `args`) under the driver and attaches to its view.
  static async start(driverUrl, binary, { args = [], timeoutMs = 20_000 } = {}) {
    const value = await request(driverUrl, "POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    }, timeoutMs);
    const session = new Session(driverUrl, value.sessionId, timeoutMs);
    session.capabilities = value.capabilities;
    await session.call("POST", "/timeouts", { script: timeoutMs, pageLoad: timeoutMs, implicit: 0 });
    return session;
  }

  call(method, path, body) {
    return request(this.driverUrl, method, `/session/${this.id}${path}`, body, this.timeoutMs + 5_000);
  }

  // Runs `fn`'s body in the page; `fn` is written as a normal function so editors check it.
  execute(fn, ...args) {
    return this.call("POST", "/execute/sync", { script: `return (${fn}).apply(null, arguments)`, args });
  }

  // Like execute, for a function that returns a promise.
  executeAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ value }), (error) => done({ thrown: String(error?.stack ?? error) }));`;
    return this.call("POST", "/execute/async", { script, args }).then((r) => {
      if (r && "thrown" in r) throw new Error(`in page: ${r.thrown}`);
      return r?.value;
    });
  }

  navigate(url) {
    return this.call("POST", "/url", { url });
  }
  url() {
    return this.call("GET", "/url");
  }
  title() {
    return this.call("GET", "/title");
  }
  async findElement(css) {
    const value = await this.call("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT];
  }
  click(elementId) {
    return this.call("POST", `/element/${elementId}/click`, {});
  }
  // Rests the pointer on the element's centre, without pressing.
  async moveTo(elementId) {
    await this.call("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", origin: { [ELEMENT]: elementId }, x: 0, y: 0, duration: 0 }],
        },
      ],
    });
  }
  windowRect() {
    return this.call("GET", "/window/rect");
  }
  // Ends the session; the driver closes the view, which closes the application.
  async end() {
    try {
      await this.call("DELETE", "");
    } catch {
      // Already gone with its application.
    }
  }
}

// Calls a command through the real transport, the way the page does, and reports exactly what
// came back: the raw reply text, its JSON, and the JS type of the value a bridge would settle with.
export function invokeRaw(session, message) {
  return session.executeAsync(async (text) => {
    const raw = await window.webkit.messageHandlers.ipc.postMessage(text);
    let parsed = null;
    try {
      parsed = JSON.parse(raw);
    } catch {
      // reported as null
    }
    return { rawType: typeof raw, raw, parsed };
  }, typeof message === "string" ? message : JSON.stringify(message));
}

export async function invoke(session, cmd, args = {}) {
  const { parsed } = await invokeRaw(session, { cmd, args });
  return parsed;
}
