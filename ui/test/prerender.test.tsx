import { act } from 'react';
import { hydrateRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { within } from '@testing-library/react';
import App from '../src/App';
import { renderFirstScreen } from '../src/prerender';
import { FakeNative, flush, installed } from './fakeNative';

let root: Root | undefined;
let container: HTMLElement | undefined;

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = undefined;
  container = undefined;
});

describe('first screen written at build time', () => {
  it('is taken over without a mismatch and then follows the native answers', async () => {
    const markup = renderFirstScreen();
    // What the window paints before any script has run: the whole frame, not an empty root.
    container = document.createElement('div');
    container.innerHTML = markup;
    document.body.appendChild(container);
    expect(container.textContent).toContain('Meridane Launcher');
    for (const name of ['Torvane', 'Brisnel', 'Quilmet']) {
      expect(within(container).getByRole('article', { name })).toBeInTheDocument();
    }
    const before = container.querySelector('[data-testid="title-bar"]');

    new FakeNative().statuses({ torvane: installed('1.2.0', 'torvane') });
    const recoverable: unknown[] = [];
    await act(async () => {
      root = hydrateRoot(container!, <App />, { onRecoverableError: (e) => recoverable.push(e) });
    });
    await flush();

    expect(recoverable).toEqual([]);
    const mismatch = (console.error as unknown as { mock: { calls: unknown[][] } }).mock.calls.filter(
      (args) => /hydrat/i.test(String(args[0])),
    );
    expect(mismatch).toEqual([]);
    // The built nodes are kept, not replaced.
    expect(container.querySelector('[data-testid="title-bar"]')).toBe(before);
    const torvane = within(container).getByRole('article', { name: 'Torvane' });
    expect(within(torvane).getByText('v1.2.0')).toBeInTheDocument();
  });
});
