// The only code of the page that knows the transport: commands go out through the `ipc` message
// handler as a JSON text, events come in through window.__meridane.dispatch. A failure always
// reaches the caller as the plain message string, never an Error object.

const listeners = new Map();

window.__meridane = {
  // The shell calls this with every event queued since its last turn: [[name, payload], …].
  dispatch(batch) {
    for (const [event, payload] of batch) {
      for (const callback of [...(listeners.get(event) ?? [])]) {
        try {
          callback(payload);
        } catch (error) {
          console.error(`Listener of ${event} failed:`, error);
        }
      }
    }
  },
};

export async function invoke(cmd, args = {}) {
  const ipc = window.webkit?.messageHandlers?.ipc;
  if (!ipc) throw "Transport indisponible: la page n'est pas affichée par le lanceur";
  let raw;
  try {
    raw = await ipc.postMessage(JSON.stringify({ cmd, args }));
  } catch (error) {
    throw String(error?.message ?? error);
  }
  let reply;
  try {
    reply = JSON.parse(raw);
  } catch {
    throw "Réponse illisible du lanceur";
  }
  if (reply !== null && typeof reply === "object" && "ok" in reply) return reply.ok;
  throw typeof reply?.err === "string" ? reply.err : "Réponse illisible du lanceur";
}

export function listen(event, callback) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  const set = listeners.get(event);
  // A callback registered twice is two listeners, each removed by its own unlisten.
  const entry = (payload) => callback(payload);
  set.add(entry);
  return () => set.delete(entry);
}
