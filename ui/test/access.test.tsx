// The page worked from the keyboard and heard through assistive technology: where focus goes,
// what the dialogs let it reach, what the cards are called and what they announce.
import { describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, within } from '@testing-library/react';
import { FakeNative, flush, installed } from './fakeNative';
import { renderApp } from './render';

const card = (name: string) => within(screen.getByRole('article', { name }));
const live = (id: string) => screen.getByTestId(`live-${id}`);
const settings = () => screen.getByRole('dialog', { name: 'Paramètres' });

// How engines report Tab and Shift+Tab: WebKitGTK's Shift+Tab has no key name at all.
const TAB_EVENTS = [
  { engine: 'a key name', init: { key: 'Tab', code: 'Tab', keyCode: 9 } },
  { engine: 'WebKitGTK (key "Unidentified")', init: { key: 'Unidentified', code: 'Tab', keyCode: 9 } },
  { engine: 'a key code alone', init: { key: 'Unidentified', code: '', keyCode: 9 } },
];

/** Sends Tab as the engine would; true when the page let the engine move focus itself. */
function press(init: KeyboardEventInit, shiftKey: boolean): boolean {
  return fireEvent.keyDown(document.activeElement ?? document.body, { ...init, shiftKey });
}

describe('dialogs keep the keyboard in', () => {
  it.each(TAB_EVENTS)('wraps Tab and Shift+Tab at both ends with $engine', async ({ init }) => {
    new FakeNative();
    const { user } = await renderApp();
    await user.click(screen.getByRole('button', { name: 'Paramètres' }));
    const close = within(settings()).getByRole('button', { name: 'Fermer' });
    const zone = within(settings()).getByRole('button', { name: /Désinstallation Complète/ });
    expect(close).toHaveFocus();

    expect(press(init, true)).toBe(false);
    expect(zone).toHaveFocus();
    expect(press(init, false)).toBe(false);
    expect(close).toHaveFocus();
    // In the middle of the dialog the engine moves focus on its own.
    zone.focus();
    expect(press(init, true)).toBe(true);
  });

  it.each(TAB_EVENTS)('holds Shift+Tab from $engine inside a confirmation, which has no way out but its buttons', async ({ init }) => {
    const native = new FakeNative().statuses({ torvane: installed('1.0') });
    const { user } = await renderApp();
    await user.click(card('Torvane').getByRole('button', { name: 'Désinstaller Torvane' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Désinstaller Torvane' });
    const cancel = within(dialog).getByRole('button', { name: 'Annuler' });
    const confirm = within(dialog).getByRole('button', { name: 'Confirmer' });
    expect(cancel).toHaveFocus();

    expect(press(init, true)).toBe(false);
    expect(confirm).toHaveFocus();
    expect(press(init, false)).toBe(false);
    expect(cancel).toHaveFocus();
    // Focus somewhere outside (a script, a click on nothing) is brought back in.
    document.body.focus();
    expect(press(init, true)).toBe(false);
    expect(confirm).toHaveFocus();
    await user.keyboard('{Enter}');
    expect(native.callsOf('uninstall_app')).toEqual([{ appId: 'torvane' }]);
  });
});

describe('focus follows replaced controls', () => {
  it('goes to the progress panel on install, to the new button on completion, and back there after an error', async () => {
    const native = new FakeNative().hold('install_app');
    const { user } = await renderApp({ betaAccess: true });
    card('Torvane').getByRole('button', { name: 'Installer Torvane' }).focus();
    await user.keyboard('{Enter}');
    expect(card('Torvane').getByRole('group', { name: 'Installation de Torvane' })).toHaveFocus();

    native.statuses({ torvane: installed('1.0') });
    await native.progress('torvane', 'completed', 100);
    await native.pending('install_app')[0].resolve(null);
    expect(card('Torvane').getByRole('button', { name: 'Lancer Torvane' })).toHaveFocus();

    // An update that fails: the error dialog opens over the card's restored buttons, and
    // closing it puts the keyboard back on the card rather than at the window's start.
    native.manifest({ quilmet: { version: '2.0' } });
    card('Quilmet').getByRole('button', { name: 'Installer Quilmet' }).focus();
    await user.keyboard('{Enter}');
    await native.progress('quilmet', 'Téléchargement...', 10);
    expect(card('Quilmet').getByRole('group')).toHaveFocus();
    await native.pending('install_app')[1].reject('Téléchargement interrompu: coupé');
    const error = screen.getByRole('alertdialog', { name: "Erreur d'installation" });
    expect(within(error).getByRole('button', { name: 'OK' })).toHaveFocus();
    await user.keyboard('{Enter}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(card('Quilmet').getByRole('button', { name: 'Installer Quilmet' })).toHaveFocus();
  });

  it('lands on the card\'s new action after a confirmed uninstall', async () => {
    const native = new FakeNative().statuses({ torvane: installed('1.0') });
    const { user } = await renderApp();
    card('Torvane').getByRole('button', { name: 'Désinstaller Torvane' }).focus();
    await user.keyboard('{Enter}');
    native.statuses({});
    await user.keyboard('{Tab}{Enter}'); // "Confirmer"
    await flush();
    expect(card('Torvane').getByRole('button', { name: 'Installer Torvane' })).toHaveFocus();
  });

  it('leaves focus alone where the user put it elsewhere', async () => {
    const native = new FakeNative().hold('install_app');
    const { user } = await renderApp({ betaAccess: true });
    await user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));
    const other = card('Brisnel').getByRole('button', { name: 'Installer Brisnel' });
    other.focus();
    await native.progress('torvane', 'completed', 100);
    expect(other).toHaveFocus();
  });

  it('goes to "Annuler" when the danger zone asks, and back to its button when it is dismissed', async () => {
    new FakeNative();
    const { user } = await renderApp();
    await user.click(screen.getByRole('button', { name: 'Paramètres' }));
    await user.keyboard('{Tab}{Enter}');
    expect(within(settings()).getByRole('button', { name: 'Annuler' })).toHaveFocus();
    await user.keyboard('{Enter}');
    expect(within(settings()).getByRole('button', { name: /Désinstallation Complète/ })).toHaveFocus();
    // Closing the dialog gives the keyboard back to the gear that opened it.
    await user.keyboard('{Escape}');
    expect(screen.getByRole('button', { name: 'Paramètres' })).toHaveFocus();
  });
});

describe('cards as assistive technology reads them', () => {
  it('names every action after its app and keeps the visible words', async () => {
    new FakeNative()
      .statuses({ torvane: installed('1.0'), quilmet: installed('2.0') })
      .manifest({ quilmet: { version: '3.0' } });
    await renderApp({ betaAccess: true });
    const names = (app: string) => card(app).getAllByRole('button').map((b) => [b.getAttribute('aria-label'), b.textContent]);
    expect(names('Torvane')).toEqual([
      ['Lancer Torvane', 'Lancer'],
      ['Désinstaller Torvane', ''],
    ]);
    expect(names('Brisnel')).toEqual([['Installer Brisnel', 'Installer']]);
    expect(names('Quilmet')).toEqual([
      ['Mettre à jour Quilmet', 'Mettre à jour'],
      ['Désinstaller Quilmet', ''],
    ]);
    expect(card('Torvane').getByRole('button', { name: 'Désinstaller Torvane' })).toHaveAttribute('title', 'Désinstaller');
  });

  it('announces each stage once, the end of the work, and marks the card busy meanwhile', async () => {
    const native = new FakeNative().hold('install_app');
    const { user } = await renderApp({ betaAccess: true });
    expect(live('torvane')).toHaveTextContent(/^$/);
    expect(live('torvane')).toHaveAttribute('aria-live', 'polite');
    expect(live('torvane')).toHaveClass('sr-only');

    await user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));
    expect(live('torvane')).toHaveTextContent('Torvane : Démarrage...');
    expect(screen.getByRole('article', { name: 'Torvane' })).toHaveAttribute('aria-busy', 'true');
    await native.progress('torvane', 'Téléchargement...', 12.25);
    await native.progress('torvane', 'Téléchargement...', 40.5);
    // The percentage goes to the bar, not to the announcement.
    expect(live('torvane')).toHaveTextContent(/^Torvane : Téléchargement\.\.\.$/);
    await native.progress('torvane', 'Extraction...', 80);
    expect(live('torvane')).toHaveTextContent('Torvane : Extraction...');
    // The region sits outside the busy card, whose changes some readers hold back.
    expect(screen.getByRole('article', { name: 'Torvane' })).not.toContainElement(live('torvane'));

    await native.progress('torvane', 'completed', 100);
    expect(live('torvane')).toHaveTextContent('Torvane : installation terminée');
    expect(screen.getByRole('article', { name: 'Torvane' })).not.toHaveAttribute('aria-busy');

    await user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));
    await native.pending('install_app')[1].reject('Téléchargement échoué: refusé');
    expect(live('torvane')).toHaveTextContent("Torvane : échec de l'installation");
    expect(live('brisnel')).toHaveTextContent(/^$/);
  });

  it('keeps the buttons inert until the statuses are in, and unchanged to the eye', async () => {
    const native = new FakeNative().hold('get_app_status');
    const { user } = await renderApp();
    const early = card('Torvane').getByRole('button', { name: 'Installer Torvane' });
    expect(early.closest('[inert]')).not.toBeNull();
    await user.click(early);
    expect(native.callsOf('install_app')).toEqual([]);

    // Torvane turns out to be installed: "Installer" would have reinstalled it.
    await native.pending('get_app_status')[0].resolve(installed('1.0'));
    await native.pending('get_app_status')[1].resolve({ installed: false });
    await native.pending('get_app_status')[2].resolve({ installed: false });
    const launch = card('Torvane').getByRole('button', { name: 'Lancer Torvane' });
    expect(launch.closest('[inert]')).toBeNull();
  });
});

describe('stopping a download', () => {
  async function downloading(native: FakeNative, stage = 'Téléchargement...') {
    const view = await renderApp({ betaAccess: true });
    await view.user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));
    expect(card('Torvane').queryByRole('button', { name: /^Annuler/ })).toBeNull();
    await native.progress('torvane', stage, 24);
    return view;
  }

  it('is offered from the first event of an update by patch set, before its download', async () => {
    const native = new FakeNative().hold('install_app');
    const { user } = await downloading(native, 'Préparation...');
    expect(card('Torvane').getByText('Préparation...')).toBeInTheDocument();
    await user.click(card('Torvane').getByRole('button', { name: 'Annuler le téléchargement de Torvane' }));
    expect(native.callsOf('cancel_install')).toEqual([{ appId: 'torvane' }]);
  });

  it('stops it quietly: no dialog, the card as it was, the keyboard on its button', async () => {
    const native = new FakeNative().hold('install_app').hold('cancel_install');
    const { user } = await downloading(native);
    const cancel = card('Torvane').getByRole('button', { name: 'Annuler le téléchargement de Torvane' });
    expect(cancel).toHaveTextContent(/^Annuler$/);
    await user.click(cancel);
    expect(native.callsOf('cancel_install')).toEqual([{ appId: 'torvane' }]);
    // Asked once; the download's end takes the panel away.
    expect(cancel).toHaveAttribute('aria-disabled', 'true');
    await user.click(cancel);
    expect(native.callsOf('cancel_install')).toHaveLength(1);

    await native.pending('install_app')[0].reject('Téléchargement annulé.');
    await native.pending('cancel_install')[0].resolve(null);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(card('Torvane').getByRole('button', { name: 'Installer Torvane' })).toHaveFocus();
    expect(live('torvane')).toHaveTextContent('Torvane : téléchargement annulé');
    expect(console.error).not.toHaveBeenCalled();

    // The next install's failure is an error again.
    await user.click(card('Torvane').getByRole('button', { name: 'Installer Torvane' }));
    await native.pending('install_app')[1].reject('Téléchargement échoué: refusé');
    expect(screen.getByRole('alertdialog', { name: "Erreur d'installation" })).toBeInTheDocument();
  });

  it('is offered only while downloading, and a stop that came too late lets the install finish', async () => {
    const native = new FakeNative().hold('install_app');
    const { user } = await downloading(native);
    await user.click(card('Torvane').getByRole('button', { name: /^Annuler/ }));
    await native.progress('torvane', 'Extraction...', 80);
    expect(card('Torvane').queryByRole('button', { name: /^Annuler/ })).toBeNull();
    native.statuses({ torvane: installed('1.0') });
    await native.progress('torvane', 'completed', 100);
    await native.pending('install_app')[0].resolve(null);
    expect(card('Torvane').getByRole('button', { name: 'Lancer Torvane' })).toBeInTheDocument();
    expect(screen.queryByRole('alertdialog')).toBeNull();

    // An install that the page before a reload started: this page would never hear it end.
    await native.progress('quilmet', 'Téléchargement...', 30);
    expect(card('Quilmet').getByText('Téléchargement...')).toBeInTheDocument();
    expect(card('Quilmet').queryByRole('button')).toBeNull();
  });

  it('reports the install as usual when the stop itself fails', async () => {
    const native = new FakeNative().hold('install_app').on('cancel_install', () => {
      throw 'Commande inconnue';
    });
    const { user } = await downloading(native);
    await user.click(card('Torvane').getByRole('button', { name: /^Annuler/ }));
    await flush();
    expect(console.error).toHaveBeenCalledWith('Cancel failed:', 'Commande inconnue');
    vi.mocked(console.error).mockClear();
    await native.pending('install_app')[0].reject('Téléchargement interrompu: coupé');
    expect(screen.getByRole('alertdialog', { name: "Erreur d'installation" })).toBeInTheDocument();
  });
});
