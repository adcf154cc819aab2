import { describe, expect, it } from 'vitest';
import { screen, within } from '@testing-library/react';
import { FakeNative, installed, notInstalled } from './fakeNative';
import { renderApp } from './render';

const card = (name: string) => screen.getByRole('article', { name });

describe('start-up', () => {
  it('asks everything at once, then the statuses one after another', async () => {
    const native = new FakeNative();
    for (const cmd of ['get_platform', 'get_current_version', 'cleanup_residual_data', 'get_app_status', 'check_updates']) {
      native.hold(cmd);
    }
    await renderApp();

    expect(native.calls).toEqual([
      { cmd: 'get_platform', args: {} },
      { cmd: 'get_current_version', args: {} },
      { cmd: 'cleanup_residual_data', args: {} },
      { cmd: 'get_app_status', args: { appId: 'torvane' } },
      { cmd: 'check_updates', args: {} },
    ]);

    await native.pending('get_app_status')[0].resolve(notInstalled);
    expect(native.callsOf('get_app_status').at(-1)).toEqual({ appId: 'brisnel' });
    // A failure moves on to the next app just the same.
    await native.pending('get_app_status')[1].reject('Unknown app_id: brisnel');
    expect(native.callsOf('get_app_status')).toEqual([
      { appId: 'torvane' },
      { appId: 'brisnel' },
      { appId: 'quilmet' },
    ]);
    expect(console.error).toHaveBeenCalledWith('Failed to get status for brisnel', 'Unknown app_id: brisnel');
  });

  it('shows the empty state until the answers arrive', async () => {
    const native = new FakeNative();
    native.hold('get_current_version').hold('get_app_status').hold('check_updates');
    await renderApp();

    expect(within(card('Torvane')).getByText('Disponible')).toBeInTheDocument();
    expect(within(card('Torvane')).getByRole('button', { name: 'Installer Torvane' })).toBeInTheDocument();
    expect(within(card('Brisnel')).getByText('Vague 2')).toBeInTheDocument();
    expect(within(card('Quilmet')).getByText('Vague 3')).toBeInTheDocument();
    expect(screen.queryByTestId('version-tag')).toBeNull();
    expect(screen.getByText('Meridane Creative Suite • v...')).toBeInTheDocument();

    await native.pending('get_current_version')[0].resolve('0.4.25');
    expect(screen.getByText('Meridane Creative Suite • v0.4.25')).toBeInTheDocument();
  });

  it('keeps going when the start-up calls fail, with nothing but log lines', async () => {
    const native = new FakeNative()
      .on('get_platform', () => {
        throw 'boom';
      })
      .on('get_current_version', () => {
        throw 'boom';
      })
      .on('check_updates', () => {
        throw 'Requête échouée: offline';
      })
      .statuses({ torvane: installed('1.0') });
    await renderApp();

    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByText('Meridane Creative Suite • v...')).toBeInTheDocument();
    expect(within(card('Torvane')).getByText('Installé')).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith('Failed to check for updates:', 'Requête échouée: offline');
    expect(native.callsOf('cleanup_residual_data')).toHaveLength(1);
  });
});

describe('refreshStatuses', () => {
  it('replaces the map whole, so one failing status drops only that app', async () => {
    const native = new FakeNative().statuses({
      torvane: installed('1.0'),
      brisnel: installed('1.0'),
      quilmet: installed('1.0'),
    });
    await renderApp({ betaAccess: true });
    for (const name of ['Torvane', 'Brisnel', 'Quilmet']) {
      expect(within(card(name)).getByRole('button', { name: `Lancer ${name}` })).toBeInTheDocument();
    }

    native.statuses({ torvane: installed('1.0'), brisnel: 'Unknown app_id: brisnel', quilmet: installed('1.0') });
    await native.progress('torvane', 'completed', 100);

    expect(within(card('Brisnel')).getByRole('button', { name: 'Installer Brisnel' })).toBeInTheDocument();
    expect(within(card('Brisnel')).queryByTestId('version-tag')).toBeNull();
    expect(within(card('Torvane')).getByRole('button', { name: 'Lancer Torvane' })).toBeInTheDocument();
    expect(within(card('Quilmet')).getByRole('button', { name: 'Lancer Quilmet' })).toBeInTheDocument();
  });
});

describe('cards', () => {
  it('derive badge, version tag and actions from status and manifest', async () => {
    new FakeNative()
      .statuses({ torvane: installed('1.9.9'), brisnel: installed('1.2'), quilmet: installed('') })
      .manifest({ torvane: { version: '1.10.0' }, brisnel: { version: '1.2.0' }, quilmet: { version: '2.0' } });
    await renderApp({ betaAccess: true });

    const torvane = within(card('Torvane'));
    expect(torvane.getByText('Mise à jour')).toBeInTheDocument();
    expect(torvane.getByTestId('version-tag')).toHaveTextContent(/^v1\.9\.9→ v1\.10\.0$/);
    expect(torvane.getByRole('button', { name: 'Mettre à jour Torvane' })).toBeInTheDocument();
    expect(torvane.getByRole('button', { name: 'Désinstaller Torvane' })).toBeInTheDocument();

    const brisnel = within(card('Brisnel'));
    expect(brisnel.getByText('Installé')).toBeInTheDocument();
    expect(brisnel.getByTestId('version-tag')).toHaveTextContent(/^v1\.2$/);
    expect(brisnel.getByRole('button', { name: 'Lancer Brisnel' })).toBeInTheDocument();

    const quilmet = within(card('Quilmet'));
    expect(quilmet.getByText('Mise à jour')).toBeInTheDocument();
    expect(quilmet.queryByTestId('version-tag')).toBeNull();

    expect(screen.queryByText('Bientôt disponible')).toBeNull();
    expect(screen.getByRole('img', { name: 'Brisnel' })).toBeInTheDocument();
    expect(screen.getByRole('img', { name: 'Torvane' })).toHaveAttribute('src');
  });

  it('locks a coming-soon app even when installed, showing its version without an arrow', async () => {
    new FakeNative()
      .statuses({ brisnel: installed('1.0') })
      .manifest({ brisnel: { version: '2.0' } });
    await renderApp();

    const brisnel = within(card('Brisnel'));
    expect(brisnel.getByText('Vague 2')).toBeInTheDocument();
    expect(brisnel.getByTestId('version-tag')).toHaveTextContent(/^v1\.0$/);
    expect(brisnel.getByText('Bientôt disponible')).toBeInTheDocument();
    expect(brisnel.queryByRole('button')).toBeNull();
    expect(card('Brisnel')).toHaveClass('grayscale', 'opacity-40');
    expect(card('Torvane')).not.toHaveClass('grayscale');
  });
});
