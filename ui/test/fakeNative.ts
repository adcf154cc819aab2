import { act } from '@testing-library/react';
import type { AppStatus, RemoteVersions } from '../src/types';

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Pending {
  args: Record<string, unknown>;
  resolve(value?: unknown): Promise<void>;
  reject(message: string): Promise<void>;
}

export const notInstalled: AppStatus = { installed: false, path: null, version: null };

export function installed(version: string | null, id = 'app'): AppStatus {
  return { installed: true, path: `/Applications/${id}.app`, version };
}

/**
 * Lets every pending promise chain run to its end (the fake answers through
 * promises only, never timers), inside act so React sees the updates.
 */
export async function flush(): Promise<void> {
  await act(() => new Promise<void>((done) => setTimeout(done, 0)));
}

/**
 * Stands in for the native shell: answers the page's `ipc` messages the way
 * the shell does (a JSON string holding ok or err) and delivers events through
 * the page's dispatch entry point.
 */
export class FakeNative {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private held = new Map<string, Pending[]>();

  constructor() {
    this.on('get_platform', () => 'macos');
    this.on('get_current_version', () => '0.4.25');
    this.on('cleanup_residual_data', () => 0);
    this.on('get_app_status', () => notInstalled);
    this.on('check_updates', () => ({ torvane: null, brisnel: null, quilmet: null, launcher: null }));
    for (const cmd of [
      'install_app',
      'cancel_install',
      'launch_app',
      'uninstall_app',
      'nuclear_uninstall',
      'update_launcher',
      'window:minimize',
      'window:close',
      'window:start_dragging',
    ]) {
      this.on(cmd, () => null);
    }
    window.webkit = {
      messageHandlers: { ipc: { postMessage: (message: string) => this.receive(message) } },
    };
  }

  on(cmd: string, handler: Handler): this {
    this.held.delete(cmd);
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Status answers per app id; a string is the failure message for that app. */
  statuses(map: Partial<Record<string, AppStatus | string>>): this {
    return this.on('get_app_status', ({ appId }) => {
      const status = map[appId as string] ?? notInstalled;
      if (typeof status === 'string') throw status;
      return status;
    });
  }

  manifest(remote: RemoteVersions): this {
    return this.on('check_updates', () => remote);
  }

  /** From now on, calls of `cmd` wait until the test answers them one by one. */
  hold(cmd: string): this {
    this.handlers.delete(cmd);
    this.held.set(cmd, []);
    return this;
  }

  pending(cmd: string): Pending[] {
    return this.held.get(cmd) ?? [];
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await act(async () => {
      window.__meridane!.dispatch([[event, payload]]);
    });
    await flush();
  }

  async progress(app_id: string, status: string, progress: number): Promise<void> {
    await this.emit('install-progress', { app_id, status, progress });
  }

  private receive(message: string): Promise<string> {
    const { cmd, args } = JSON.parse(message) as Call;
    this.calls.push({ cmd, args });
    const queue = this.held.get(cmd);
    if (queue) {
      return new Promise<string>((done) => {
        queue.push({
          args,
          resolve: async (value) => {
            done(JSON.stringify({ ok: value ?? null }));
            await flush();
          },
          reject: async (err) => {
            done(JSON.stringify({ err }));
            await flush();
          },
        });
      });
    }
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.resolve(JSON.stringify({ err: `unknown command ${cmd}` }));
    return Promise.resolve()
      .then(() => handler(args))
      .then(
        (ok) => JSON.stringify({ ok: ok ?? null }),
        (err) => JSON.stringify({ err }),
      );
  }
}
