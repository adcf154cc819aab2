import { describe, expect, it } from 'vitest';
import { screen, within } from '@testing-library/react';
import { FakeNative, flush } from './fakeNative';
import { renderApp } from './render';

const settings = () => screen.getByRole('dialog', { name: 'Paramètres' });

describe('settings dialog', () => {
  it('asks the version on every opening and keeps the danger zone as it was left', async () => {
    const native = new FakeNative();
    const { user } = await renderApp();
    native.hold('get_current_version');

    await user.click(screen.getByRole('button', { name: 'Paramètres' }));
    expect(within(settings()).getByText('v...')).toBeInTheDocument();
    expect(within(settings()).getByRole('button', { name: 'Fermer' })).toHaveFocus();
    await native.pending('get_current_version')[0].resolve('0.4.25');
    expect(within(settings()).getByText('v0.4.25')).toBeInTheDocument();

    await user.click(within(settings()).getByRole('button', { name: /Désinstallation Complète/ }));
    expect(within(settings()).getByText('Êtes-vous absolument sûr ?')).toBeInTheDocument();
    expect(within(settings()).getByText('Brisnel & Torvane')).toBeInTheDocument();

    await user.click(screen.getByTestId('settings-backdrop'));
    expect(screen.queryByRole('dialog')).toBeNull();

    await user.click(screen.getByRole('button', { name: 'Paramètres' }));
    expect(native.pending('get_current_version')).toHaveLength(2);
    // A failed read leaves the last version shown.
    await native.pending('get_current_version')[1].reject('boom');
    expect(within(settings()).getByText('v0.4.25')).toBeInTheDocument();
    expect(within(settings()).getByText('Êtes-vous absolument sûr ?')).toBeInTheDocument();

    await user.click(within(settings()).getByRole('button', { name: 'Annuler' }));
    expect(within(settings()).getByRole('button', { name: /Désinstallation Complète/ })).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('cannot start the removal twice while it runs, and offers it again once it has failed', async () => {
    const native = new FakeNative();
    native.hold('nuclear_uninstall');
    const { user } = await renderApp();
    await user.click(screen.getByRole('button', { name: 'Paramètres' }));
    await user.click(within(settings()).getByRole('button', { name: /Désinstallation Complète/ }));

    await user.click(within(settings()).getByRole('button', { name: 'Tout Supprimer' }));
    const running = within(settings()).getByRole('button', { name: 'Suppression...' });
    // Refused rather than disabled, so that the keyboard's place stays where it was.
    expect(running).toHaveAttribute('aria-disabled', 'true');
    expect(running).toHaveAttribute('aria-busy', 'true');
    expect(running).toHaveFocus();
    await user.click(running);
    expect(native.callsOf('nuclear_uninstall')).toHaveLength(1);

    await native.pending('nuclear_uninstall')[0].reject('occupé');
    await user.keyboard('{Escape}');
    expect(within(settings()).getByRole('button', { name: 'Tout Supprimer' })).toHaveAttribute('aria-disabled', 'false');
  });

  it('removes everything at once, and on failure shows its own error above the expanded confirmation', async () => {
    const native = new FakeNative().on('nuclear_uninstall', () => {
      throw 'unexpected';
    });
    const { user } = await renderApp();
    await user.click(screen.getByRole('button', { name: 'Paramètres' }));
    await user.click(within(settings()).getByRole('button', { name: /Désinstallation Complète/ }));

    await user.click(within(settings()).getByRole('button', { name: 'Tout Supprimer' }));
    await flush();

    expect(native.callsOf('nuclear_uninstall')).toEqual([{}]);
    const error = screen.getByRole('alertdialog', { name: 'Erreur' });
    expect(error).toHaveAccessibleDescription(
      'Une erreur est survenue lors de la désinstallation. Veuillez réessayer.',
    );
    expect(console.error).toHaveBeenCalledWith('Nuclear uninstall failed:', 'unexpected');

    // Escape belongs to the topmost dialog only.
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(within(settings()).getByText('Êtes-vous absolument sûr ?')).toBeInTheDocument();
  });
});
