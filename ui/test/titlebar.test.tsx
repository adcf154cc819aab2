import { describe, expect, it } from 'vitest';
import { fireEvent, screen } from '@testing-library/react';
import { FakeNative, flush } from './fakeNative';
import { renderApp } from './render';

describe('title bar', () => {
  it('drags from the strip but never from its buttons', async () => {
    const native = new FakeNative();
    const { user } = await renderApp();

    fireEvent.mouseDown(screen.getByText('MERIDANE'), { button: 0 });
    fireEvent.mouseDown(screen.getByTestId('title-bar'), { button: 2 });
    expect(native.callsOf('window:start_dragging')).toHaveLength(1);

    await user.click(screen.getByRole('button', { name: 'Réduire' }));
    await user.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(native.names().filter((n) => n.startsWith('window:'))).toEqual([
      'window:start_dragging',
      'window:minimize',
      'window:close',
    ]);
  });

  it('only logs a failing window action', async () => {
    new FakeNative().on('window:minimize', () => {
      throw 'refused';
    });
    const { user } = await renderApp();
    await user.click(screen.getByRole('button', { name: 'Réduire' }));
    await flush();
    expect(console.error).toHaveBeenCalledWith('Failed to minimize:', 'refused');
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
