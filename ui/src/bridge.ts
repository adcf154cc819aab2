// The only module that knows how the page reaches the native side: commands
// go out through the `ipc` script-message handler as a JSON string and come
// back as a JSON string; events come in as batches that the shell evaluates
// through window.__meridane.dispatch. It imports nothing but types, so that it
// also loads on its own as a module.
import type { AppStatus, DiagnosticStep, ProgressEvent, RemoteVersions } from './types';

type NoArgs = Record<string, never>;

export interface Commands {
  get_platform: { args: NoArgs; result: string };
  get_current_version: { args: NoArgs; result: string };
  cleanup_residual_data: { args: NoArgs; result: number };
  get_app_status: { args: { appId: string }; result: AppStatus };
  check_updates: { args: NoArgs; result: RemoteVersions };
  install_app: {
    args: { appId: string; url: string; expectedSha256: string | null; version: string | null };
    result: null;
  };
  cancel_install: { args: { appId: string }; result: null };
  launch_app: { args: { appId: string }; result: null };
  reset_launch_services_for_app: { args: { appName: string }; result: string };
  uninstall_app: { args: { appId: string }; result: null };
  nuclear_uninstall: { args: NoArgs; result: null };
  run_diagnostics: { args: { appId: string }; result: DiagnosticStep[] };
  update_launcher: { args: { url: string; expectedSha256: string }; result: null };
  'window:minimize': { args: NoArgs; result: null };
  'window:toggle_maximize': { args: NoArgs; result: null };
  'window:close': { args: NoArgs; result: null };
  'window:start_dragging': { args: NoArgs; result: null };
  'opener:open_url': { args: { url: string }; result: null };
  'opener:reveal_item': { args: { path: string }; result: null };
}

export interface Events {
  'install-progress': ProgressEvent;
}

export type CommandName = keyof Commands;

interface IpcHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
    __meridane?: { dispatch(batch: unknown): void };
  }
}

/**
 * The text a dialog shows for a failure. Commands fail with their French
 * message, which stays as it is; anything else is told by its own non-empty
 * `message`, or else by its JSON. Every rejection of `invoke` is already this
 * text, so that the page never holds an Error or an object where it expects
 * what the user is to read.
 */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && 'message' in e) {
    const message = (e as { message: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

function settle(cmd: string, reply: unknown): unknown {
  if (typeof reply !== 'string') {
    throw `Réponse native invalide pour ${cmd}`;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(reply);
  } catch {
    throw `Réponse native illisible pour ${cmd}`;
  }
  if (parsed !== null && typeof parsed === 'object') {
    if ('err' in parsed) throw errorText((parsed as { err: unknown }).err);
    if ('ok' in parsed) return (parsed as { ok: unknown }).ok ?? null;
  }
  throw `Réponse native invalide pour ${cmd}`;
}

export function invoke<K extends CommandName>(
  cmd: K,
  args: Commands[K]['args'],
): Promise<Commands[K]['result']> {
  const ipc = window.webkit?.messageHandlers?.ipc;
  if (!ipc) {
    return Promise.reject(`Canal natif indisponible: impossible d'appeler ${cmd}`);
  }
  let sent: Promise<unknown>;
  try {
    sent = Promise.resolve(ipc.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
  return sent.then(
    (reply) => settle(cmd, reply) as Commands[K]['result'],
    (e: unknown) => Promise.reject(errorText(e)),
  );
}

type Listener = (payload: never) => void;
const listeners = new Map<string, Set<Listener>>();

function dispatch(batch: unknown): void {
  if (!Array.isArray(batch)) return;
  for (const item of batch) {
    if (!Array.isArray(item) || typeof item[0] !== 'string') continue;
    const set = listeners.get(item[0]);
    if (!set) continue;
    // A copy, so that a listener that unsubscribes does not skip its neighbour.
    for (const cb of [...set]) {
      try {
        (cb as (p: unknown) => void)(item[1]);
      } catch (e) {
        console.error(`Listener for ${item[0]} failed:`, e);
      }
    }
  }
}

// The first screen is also rendered once at build time, where there is no window.
if (typeof window !== 'undefined') window.__meridane = { dispatch };

export function listen<E extends keyof Events>(
  event: E,
  cb: (payload: Events[E]) => void,
): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = cb as Listener;
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}
