import { describe, expect, it } from 'vitest';
import { screen, within } from '@testing-library/react';
import { SERVICE_BASE } from '../src/config';
import { FakeNative, flush, installed } from './fakeNative';
import { renderApp } from './render';

const card = (name: string) => within(screen.getByRole('article', { name }));

/** The message exactly as set, line breaks included. */
function messageOf(dialog: HTMLElement): string | null {
  return document.getElementById(dialog.getAttribute('aria-describedby')!)!.textContent;
}

describe('install and update', () => {
  it('shows progress per app and checks the installed version as text', async () => {
    const native = new FakeNative()
      .manifest({ torvane: { version: '1.2.0', sha256_mac: 'abc', sha256_windows: 'win' } })
      .hold('install_app');
    const { user } = await renderApp({ betaAccess: true });

    await user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));
    expect(card('Torvane').getByText('Démarrage...')).toBeInTheDocument();
    expect(card('Torvane').getByText('0%')).toBeInTheDocument();
    expect(native.callsOf('install_app')).toEqual([
      { appId: 'torvane', url: `${SERVICE_BASE}/downloads/torvane/macos`, expectedSha256: 'abc', version: '1.2.0' },
    ]);

    await native.progress('torvane', 'Téléchargement...', 40.4);
    // An event for an operation this page did not start still shows on its card.
    await native.progress('quilmet', 'Extraction...', 80);
    expect(card('Torvane').getByText('Téléchargement...')).toBeInTheDocument();
    expect(card('Torvane').getByText('40%')).toBeInTheDocument();
    expect(card('Quilmet').getByText('Extraction...')).toBeInTheDocument();
    expect(card('Brisnel').getByRole('button', { name: 'Installer Brisnel' })).toBeInTheDocument();

    native.statuses({ torvane: installed('1.2') });
    const before = native.callsOf('get_app_status').length;
    await native.progress('torvane', 'completed', 100);

    expect(native.callsOf('get_app_status').slice(before)).toEqual([
      { appId: 'torvane' },
      { appId: 'brisnel' },
      { appId: 'quilmet' },
    ]);
    const dialog = screen.getByRole('alertdialog', { name: 'Mise à jour incomplète' });
    expect(messageOf(dialog)).toBe(
      'La version installée (1.2) ne correspond pas à la version attendue (1.2.0).\n\n' +
        'Le déploiement est peut-être en cours — réessayez dans quelques minutes.',
    );
    // 1.2 and 1.2.0 are the same version to the card, only not as text.
    expect(card('Torvane').getByText('Installé')).toBeInTheDocument();
    expect(card('Torvane').getByRole('button', { name: 'Lancer Torvane' })).toBeInTheDocument();
    expect(card('Quilmet').getByText('Extraction...')).toBeInTheDocument();

    await user.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    // The expectation went with the completion: a second one compares nothing.
    await native.progress('torvane', 'completed', 100);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it.each([
    ['an empty installed version', ''],
    ['the expected version', '1.2.0'],
  ])('opens no dialog after completion with %s', async (_, version) => {
    const native = new FakeNative().manifest({ torvane: { version: '1.2.0' } }).hold('install_app');
    const { user } = await renderApp();
    await user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));

    native.statuses({ torvane: installed(version) });
    await native.progress('torvane', 'completed', 100);
    await native.pending('install_app')[0].resolve(null);

    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(card('Torvane').queryByRole('progressbar')).toBeNull();
  });

  it('installs with the manifest the screen shows when clicked, even one that came after the first render', async () => {
    const native = new FakeNative().hold('check_updates').hold('install_app');
    const { user } = await renderApp({ betaAccess: true });
    await native.pending('check_updates')[0].resolve({
      torvane: { version: '2.0.0', sha256_mac: 'late', sha256_windows: 'win' },
      brisnel: null,
      quilmet: null,
      launcher: null,
    });

    await user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));
    expect(native.callsOf('install_app')).toEqual([
      { appId: 'torvane', url: `${SERVICE_BASE}/downloads/torvane/macos`, expectedSha256: 'late', version: '2.0.0' },
    ]);
  });

  it('sends no hash and no version without a manifest entry, and uses the Windows files on Windows', async () => {
    const native = new FakeNative()
      .on('get_platform', () => 'windows')
      .manifest({ quilmet: { version: '3.0', sha256_mac: 'mac', sha256_windows: 'win' } })
      .hold('install_app');
    const { user } = await renderApp({ betaAccess: true });

    await user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));
    await user.click(card('Quilmet').getByRole('button', { name: 'Installer Quilmet' }));
    expect(native.callsOf('install_app')).toEqual([
      { appId: 'torvane', url: `${SERVICE_BASE}/downloads/torvane/windows`, expectedSha256: null, version: null },
      { appId: 'quilmet', url: `${SERVICE_BASE}/downloads/quilmet/windows`, expectedSha256: 'win', version: '3.0' },
    ]);

    native.statuses({ torvane: installed('0.1') });
    await native.progress('torvane', 'completed', 100);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('returns the card to its buttons on failure, and keeps the expected version', async () => {
    const native = new FakeNative()
      .statuses({ torvane: installed('1.0') })
      .manifest({ torvane: { version: '1.1' } })
      .hold('install_app');
    const { user } = await renderApp();

    await user.click(card('Torvane').getByRole('button', { name: 'Mettre à jour Torvane' }));
    await native.pending('install_app')[0].reject('Téléchargement échoué: connexion refusée');

    const dialog = screen.getByRole('alertdialog', { name: "Erreur d'installation" });
    expect(messageOf(dialog)).toBe("L'installation a échoué:\n\nTéléchargement échoué: connexion refusée");
    expect(card('Torvane').getByRole('button', { name: 'Mettre à jour Torvane' })).toBeInTheDocument();
    expect(card('Torvane').queryByText('Démarrage...')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('Install failed', 'Téléchargement échoué: connexion refusée');

    // Dismissing by the backdrop acts as OK.
    await user.click(screen.getByTestId('dialog-backdrop'));
    expect(screen.queryByRole('alertdialog')).toBeNull();

    // A later completion of the same app is still held to 1.1.
    await native.progress('torvane', 'completed', 100);
    expect(screen.getByRole('alertdialog', { name: 'Mise à jour incomplète' })).toBeInTheDocument();
  });

  it.each([
    { progress: 99.5, stage: 'Téléchargement...', label: '100%', shown: 'Téléchargement...', value: 100 },
    { progress: 0.4, stage: 'Téléchargement...', label: '0%', shown: 'Téléchargement...', value: 0 },
    { progress: 37, stage: '', label: '37%', shown: 'Chargement...', value: 37 },
  ])('shows $progress with stage "$stage" as $label and "$shown"', async ({ progress, stage, label, shown, value }) => {
    const native = new FakeNative();
    await renderApp();
    await native.progress('torvane', stage, progress);

    expect(card('Torvane').getByText(label)).toBeInTheDocument();
    expect(card('Torvane').getByText(shown)).toBeInTheDocument();
    // Assistive technology reads the same whole percent as the eye, with the stage.
    const bar = card('Torvane').getByRole('progressbar');
    expect(bar).toHaveAttribute('aria-valuenow', String(value));
    expect(bar).toHaveAttribute('aria-valuetext', `${shown} ${value} %`);
    expect(bar.style.transform || bar.firstElementChild!.getAttribute('style')).toContain(`scaleX(${progress / 100})`);
  });

  it('shows "restarting" as 100% whatever it carries', async () => {
    const native = new FakeNative();
    await renderApp();
    await native.progress('torvane', 'restarting', 12);
    expect(card('Torvane').getByText("L'application va redémarrer...")).toBeInTheDocument();
    expect(card('Torvane').getByText('100%')).toBeInTheDocument();
  });
});

describe('launch', () => {
  it('shows the native message when the launch fails', async () => {
    const native = new FakeNative()
      .statuses({ torvane: installed('1.0') })
      .on('launch_app', () => {
        throw 'Application non trouvée à : /Applications/Torvane.app';
      });
    const { user } = await renderApp();
    await user.click(card('Torvane').getByRole('button', { name: 'Lancer Torvane' }));

    expect(native.callsOf('launch_app')).toEqual([{ appId: 'torvane' }]);
    const dialog = await screen.findByRole('alertdialog', { name: 'Erreur de lancement' });
    expect(messageOf(dialog)).toBe(
      "Impossible de lancer l'application: Application non trouvée à : /Applications/Torvane.app",
    );
  });

  it.each([
    ['its own message', { message: 'Disque plein' }, 'Disque plein'],
    ['its JSON without one', { code: 28 }, '{"code":28}'],
  ])('shows a failure that is no text by %s', async (_, failure, text) => {
    new FakeNative().statuses({ torvane: installed('1.0') }).on('launch_app', () => {
      throw failure;
    });
    const { user } = await renderApp();
    await user.click(card('Torvane').getByRole('button', { name: 'Lancer Torvane' }));

    const dialog = await screen.findByRole('alertdialog', { name: 'Erreur de lancement' });
    expect(messageOf(dialog)).toBe(`Impossible de lancer l'application: ${text}`);
  });
});

describe('uninstall', () => {
  async function setup() {
    const native = new FakeNative().statuses({ torvane: installed('1.0'), quilmet: installed('1.0') });
    const view = await renderApp({ betaAccess: true });
    await view.user.click(card('Torvane').getByRole('button', { name: 'Désinstaller Torvane' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Désinstaller Torvane' });
    expect(messageOf(dialog)).toBe('Voulez-vous vraiment désinstaller cette application ?');
    return { native, dialog, ...view };
  }

  it('removes the app after "Confirmer" and reads the statuses again', async () => {
    const { native, dialog, user } = await setup();
    expect(dialog).toContainElement(document.activeElement as HTMLElement);
    native.statuses({ quilmet: installed('1.0') });
    const before = native.callsOf('get_app_status').length;

    await user.click(within(dialog).getByRole('button', { name: 'Confirmer' }));
    await flush();

    expect(native.callsOf('uninstall_app')).toEqual([{ appId: 'torvane' }]);
    expect(native.callsOf('get_app_status').length).toBe(before + 3);
    expect(card('Torvane').getByRole('button', { name: 'Installer Torvane' })).toBeInTheDocument();
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it.each([
    ['"Annuler"', async (user: import('@testing-library/user-event').UserEvent, dialog: HTMLElement) =>
      user.click(within(dialog).getByRole('button', { name: 'Annuler' }))],
    ['a click on the backdrop', async (user: import('@testing-library/user-event').UserEvent) =>
      user.click(screen.getByTestId('dialog-backdrop'))],
    ['Escape', async (user: import('@testing-library/user-event').UserEvent) => user.keyboard('{Escape}')],
  ])('is cancelled by %s', async (_, cancel) => {
    const { native, dialog, user } = await setup();
    await cancel(user, dialog);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(native.callsOf('uninstall_app')).toEqual([]);
  });

  it('never goes ahead once another dialog has replaced the confirmation', async () => {
    const native = new FakeNative()
      .statuses({ torvane: installed('1.0') })
      .hold('install_app');
    const { user } = await renderApp({ betaAccess: true });
    await user.click(card('Quilmet').getByRole('button', { name: 'Installer Quilmet' }));
    await user.click(card('Torvane').getByRole('button', { name: 'Désinstaller Torvane' }));
    expect(screen.getByRole('alertdialog', { name: 'Désinstaller Torvane' })).toBeInTheDocument();

    await native.pending('install_app')[0].reject('Erreur client HTTP: tls');
    const error = screen.getByRole('alertdialog', { name: "Erreur d'installation" });
    expect(screen.getAllByRole('alertdialog')).toHaveLength(1);
    await user.click(within(error).getByRole('button', { name: 'OK' }));

    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(native.callsOf('uninstall_app')).toEqual([]);
  });

  it('shows a fixed message on failure and keeps the statuses', async () => {
    const { native, dialog, user } = await setup();
    native.on('uninstall_app', () => {
      throw 'Échec de la suppression: Permission denied';
    });
    const before = native.callsOf('get_app_status').length;

    await user.click(within(dialog).getByRole('button', { name: 'Confirmer' }));
    await flush();

    const error = await screen.findByRole('alertdialog', { name: 'Erreur' });
    expect(messageOf(error)).toBe("Impossible de désinstaller l'application. Veuillez réessayer.");
    expect(native.callsOf('get_app_status').length).toBe(before);
    expect(card('Torvane').getByRole('button', { name: 'Lancer Torvane' })).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith('Uninstall failed:', 'Échec de la suppression: Permission denied');
  });
});
