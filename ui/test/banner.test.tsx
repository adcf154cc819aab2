import { describe, expect, it } from 'vitest';
import { screen, within } from '@testing-library/react';
import type { RemoteVersionInfo } from '../src/types';
import { FakeNative } from './fakeNative';
import { renderApp } from './render';

const banner = () => screen.queryByRole('status');
const launcher = (entry: Partial<RemoteVersionInfo>) => ({
  launcher: { version: '1.0.10', ...entry } as RemoteVersionInfo,
});
const macFiles = { update_url: 'https://dl/launcher.zip', sha256_update_mac: 'mac-hash' };

describe('launcher update banner', () => {
  it.each([
    { current: '1.0.9', latest: '1.0.10', shown: true },
    { current: '1.0.10', latest: '1.0.10', shown: false },
    { current: '1.1', latest: '1.0.10', shown: false },
    { current: null, latest: '1.0.10', shown: false },
    { current: '1.0.9', latest: '', shown: false },
  ])('running $current with $latest published: shown $shown', async ({ current, latest, shown }) => {
    new FakeNative()
      .on('get_current_version', () => {
        if (current === null) throw 'no version';
        return current;
      })
      .manifest(launcher({ version: latest }));
    await renderApp();

    if (shown) {
      expect(banner()).toHaveTextContent(`Nouvelle version du Launcher disponiblev${current} → v${latest}`);
    } else {
      expect(banner()).toBeNull();
    }
  });

  it('follows the update through its progress card to the restart', async () => {
    const native = new FakeNative()
      .on('get_current_version', () => '1.0.9')
      .manifest(launcher({ ...macFiles, windows_update_url: 'https://dl/win.zip', sha256_update_windows: 'w' }))
      .hold('update_launcher');
    const { user } = await renderApp();

    await user.click(within(banner()!).getByRole('button', { name: 'Mettre à jour' }));
    expect(native.callsOf('update_launcher')).toEqual([
      { url: 'https://dl/launcher.zip', expectedSha256: 'mac-hash' },
    ]);
    expect(banner()).toBeNull();
    expect(screen.getByTestId('launcher-stage')).toHaveTextContent('Démarrage...');

    await native.progress('launcher', '', 42.5);
    expect(screen.getByTestId('launcher-stage')).toHaveTextContent(/^$/);
    expect(screen.getByText('43%')).toBeInTheDocument();
    expect(screen.getByRole('progressbar', { name: 'Mise à jour du Launcher' })).toHaveAttribute(
      'aria-valuenow',
      '43',
    );
    // The app cards are not touched by the launcher's events.
    expect(screen.getByRole('button', { name: 'Installer Torvane' })).toBeInTheDocument();

    await native.progress('launcher', 'restarting', 90);
    expect(screen.getByTestId('launcher-stage')).toHaveTextContent("L'application va redémarrer...");
    expect(screen.getByTestId('live-launcher')).toHaveTextContent("Mise à jour du Launcher : L'application va redémarrer...");
    expect(screen.getByText('100%')).toBeInTheDocument();
  });

  it('gives the banner back after a failed update', async () => {
    const native = new FakeNative()
      .on('get_current_version', () => '1.0.9')
      .manifest(launcher(macFiles))
      .hold('update_launcher');
    const { user } = await renderApp();

    await user.click(within(banner()!).getByRole('button', { name: 'Mettre à jour' }));
    await native.pending('update_launcher')[0].reject('SHA-256 invalide.\nAttendu: a\nObtenu:  b');

    const dialog = screen.getByRole('alertdialog', { name: 'Erreur de mise à jour' });
    expect(document.getElementById(dialog.getAttribute('aria-describedby')!)!.textContent).toBe(
      'La mise à jour a échoué:\n\nSHA-256 invalide.\nAttendu: a\nObtenu:  b',
    );
    expect(screen.queryByTestId('launcher-stage')).toBeNull();
    expect(banner()).not.toBeNull();
    expect(console.error).toHaveBeenCalledWith('Launcher update failed', 'SHA-256 invalide.\nAttendu: a\nObtenu:  b');
  });

  it.each([
    { platform: 'windows', entry: macFiles },
    { platform: 'macos', entry: { update_url: 'https://dl/launcher.zip' } },
    { platform: 'macos', entry: { sha256_update_mac: 'mac-hash' } },
    { platform: 'macos', entry: { update_url: '', sha256_update_mac: 'mac-hash' } },
  ])('reports missing files on $platform for $entry', async ({ platform, entry }) => {
    const native = new FakeNative()
      .on('get_platform', () => platform)
      .on('get_current_version', () => '1.0.9')
      .manifest(launcher(entry));
    const { user } = await renderApp();

    await user.click(within(banner()!).getByRole('button', { name: 'Mettre à jour' }));

    expect(screen.getByRole('alertdialog', { name: 'Mise à jour indisponible' })).toHaveAccessibleDescription(
      'Les fichiers de mise à jour ne sont pas encore disponibles pour cette plateforme.',
    );
    expect(native.callsOf('update_launcher')).toEqual([]);
    expect(banner()).not.toBeNull();
  });
});
