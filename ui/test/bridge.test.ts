import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen } from '../src/bridge';

function withIpc(postMessage: (message: string) => unknown) {
  window.webkit = { messageHandlers: { ipc: { postMessage: postMessage as (m: string) => Promise<unknown> } } };
}

afterEach(() => {
  delete window.webkit;
});

describe('invoke', () => {
  it('posts the command as JSON and resolves with the ok value', async () => {
    const post = vi.fn(async () => '{"ok":{"installed":true,"path":"/Applications/Torvane.app","version":"1.0"}}');
    withIpc(post);
    await expect(invoke('get_app_status', { appId: 'torvane' })).resolves.toEqual({
      installed: true,
      path: '/Applications/Torvane.app',
      version: '1.0',
    });
    expect(post).toHaveBeenCalledWith('{"cmd":"get_app_status","args":{"appId":"torvane"}}');
  });

  it('resolves null for a command without a result', async () => {
    withIpc(async () => '{"ok":null}');
    await expect(invoke('launch_app', { appId: 'torvane' })).resolves.toBeNull();
  });

  it.each([
    ['an err reply', async () => '{"err":"Application non trouvée."}', 'Application non trouvée.'],
    ['a rejected post', async () => Promise.reject(new Error('no handler')), 'no handler'],
    ['a throwing post', () => {
      throw new Error('cannot post');
    }, 'cannot post'],
    // Anything that is not a message is told by its own message, else by its JSON.
    ['an err reply holding an object', async () => '{"err":{"message":"Disque plein"}}', 'Disque plein'],
    ['a post rejected with a plain object', async () => Promise.reject({ message: 'handler gone' }), 'handler gone'],
    ['an err reply without a message', async () => '{"err":{"code":28}}', '{"code":28}'],
    ['an err reply with an empty message', async () => '{"err":{"message":""}}', '{"message":""}'],
    ['an err reply with a message that is no text', async () => '{"err":{"message":7}}', '{"message":7}'],
  ])('rejects with the plain message for %s', async (_, post, message) => {
    withIpc(post);
    await expect(invoke('uninstall_app', { appId: 'torvane' })).rejects.toBe(message);
  });

  it.each([
    ['unparseable', async () => 'not json'],
    ['missing', async () => undefined],
    ['shapeless', async () => '{"value":1}'],
  ])('rejects with a string for a %s reply', async (_, post) => {
    withIpc(post);
    const reason = await invoke('get_platform', {}).catch((e: unknown) => e);
    expect(typeof reason).toBe('string');
    expect(reason).toContain('get_platform');
  });

  it('rejects with a string when there is no native side', async () => {
    const reason = await invoke('get_platform', {}).catch((e: unknown) => e);
    expect(typeof reason).toBe('string');
  });
});

describe('events', () => {
  it('delivers a batch in order, survives a failing listener, and stops after unlisten', () => {
    const seen: unknown[] = [];
    const stopFailing = listen('install-progress', () => {
      throw new Error('listener bug');
    });
    const stop = listen('install-progress', (e) => seen.push(e.progress));
    const a = { app_id: 'torvane', status: 'Téléchargement...', progress: 1 };
    const b = { ...a, progress: 2 };

    window.__meridane!.dispatch([
      ['install-progress', a],
      ['other-event', a],
      ['install-progress', b],
    ]);
    expect(seen).toEqual([1, 2]);

    stop();
    stopFailing();
    window.__meridane!.dispatch([['install-progress', a]]);
    expect(seen).toEqual([1, 2]);
  });
});
