import { useEffect, useMemo, useReducer, useRef } from 'react';
import { errorText, listen } from './bridge';
import { CATALOGUE, appName } from './catalogue';
import { COMPLETED_STAGE, RESTARTING_STAGE } from './stages';
import {
  cancelInstall as cancel,
  checkUpdates,
  cleanupResidualData,
  getAppStatus,
  getCurrentVersion,
  getPlatform,
  installApp,
  launchApp as launch,
  logFailure,
  uninstallApp as uninstall,
  updateLauncher,
} from './commands';
import {
  LAUNCHER,
  type AppStatus,
  type Operation,
  type ProgressEvent,
  type RemoteVersionInfo,
  type RemoteVersions,
} from './types';
import type { MessageDialogs } from './useMessageDialog';

export interface ScreenState {
  appStatuses: Record<string, AppStatus>;
  remoteVersions: RemoteVersions;
  activeOperations: Record<string, Operation>;
  isWindows: boolean;
  currentVersion: string | null;
  settingsOpen: boolean;
  /** How each app's last operation ended, as screen readers are told it. */
  outcomes: Record<string, string>;
}

type Action =
  | { type: 'platform'; isWindows: boolean }
  | { type: 'currentVersion'; version: string }
  | { type: 'statuses'; statuses: Record<string, AppStatus> }
  | { type: 'remoteVersions'; remote: RemoteVersions }
  | { type: 'operation'; key: string; stage: string; progress: number; ours?: boolean }
  | { type: 'operationDone'; key: string; outcome?: string }
  | { type: 'settings'; open: boolean };

export const initialState: ScreenState = {
  appStatuses: {},
  remoteVersions: {},
  activeOperations: {},
  isWindows: false,
  currentVersion: null,
  settingsOpen: false,
  outcomes: {},
};

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

function reducer(state: ScreenState, action: Action): ScreenState {
  switch (action.type) {
    case 'platform':
      return { ...state, isWindows: action.isWindows };
    case 'currentVersion':
      return { ...state, currentVersion: action.version };
    case 'statuses':
      return { ...state, appStatuses: action.statuses };
    case 'remoteVersions':
      return { ...state, remoteVersions: action.remote };
    case 'operation':
      return {
        ...state,
        activeOperations: {
          ...state.activeOperations,
          [action.key]: {
            stage: action.stage,
            progress: action.progress,
            ours: action.ours ?? state.activeOperations[action.key]?.ours,
          },
        },
      };
    case 'operationDone':
      return {
        ...state,
        activeOperations: without(state.activeOperations, action.key),
        outcomes: action.outcome ? { ...state.outcomes, [action.key]: action.outcome } : state.outcomes,
      };
    case 'settings':
      return { ...state, settingsOpen: action.open };
  }
}

export interface LauncherActions {
  refreshStatuses(): Promise<Record<string, AppStatus>>;
  refreshRemoteVersions(): Promise<void>;
  startInstall(id: string, url: string, hash: string | null, version: string | null): Promise<void>;
  /** Stops the app's install while it is still downloading; it then ends quietly. */
  cancelInstall(id: string): Promise<void>;
  launchApp(id: string): Promise<void>;
  uninstallApp(id: string): Promise<void>;
  /** `entry` is the manifest's launcher entry as the banner showed it. */
  startLauncherUpdate(entry: RemoteVersionInfo | null | undefined, isWindows: boolean): Promise<void>;
  setSettingsOpen(open: boolean): void;
}

/**
 * The screen's state and every flow that changes it. The flows take what they
 * need of the screen as arguments, at the click that starts them, and report
 * failures through the page's message dialog.
 */
export function useLauncher(dialogs: MessageDialogs): [ScreenState, LauncherActions] {
  const [state, dispatch] = useReducer(reducer, initialState);
  // The version each install was started with, until its completion has been
  // checked against it. Only the progress handler reads it, so no render does.
  const expectedVersions = useRef(new Map<string, string>());
  // The apps whose install the user asked to stop: their failure is the stop, not an error.
  const cancelling = useRef(new Set<string>());

  const actions = useMemo<LauncherActions>(() => {
    const { showAlert, askConfirm } = dialogs;

    const refreshStatuses = async () => {
      const next: Record<string, AppStatus> = {};
      for (const app of CATALOGUE) {
        try {
          next[app.id] = await getAppStatus(app.id);
        } catch (e) {
          console.error(`Failed to get status for ${app.id}`, e);
        }
      }
      dispatch({ type: 'statuses', statuses: next });
      return next;
    };

    // A failed check keeps whatever manifest the page already had.
    const refreshRemoteVersions = async () => {
      try {
        const remote = await checkUpdates();
        dispatch({ type: 'remoteVersions', remote: remote ?? {} });
      } catch (e) {
        console.error('Failed to check for updates:', e);
      }
    };

    const startInstall = async (
      id: string,
      url: string,
      hash: string | null,
      version: string | null,
    ) => {
      dispatch({ type: 'operation', key: id, stage: 'Démarrage...', progress: 0, ours: true });
      if (version) expectedVersions.current.set(id, version);
      cancelling.current.delete(id);
      try {
        await installApp(id, url, hash ?? null, version ?? null);
      } catch (e) {
        if (cancelling.current.delete(id)) {
          console.info('Install cancelled', id);
          dispatch({ type: 'operationDone', key: id, outcome: `${appName(id)} : téléchargement annulé` });
          return;
        }
        console.error('Install failed', e);
        dispatch({ type: 'operationDone', key: id, outcome: `${appName(id)} : échec de l'installation` });
        showAlert("Erreur d'installation", `L'installation a échoué:\n\n${errorText(e)}`);
      }
      // A stop asked too late (the archive was already being unpacked) changed nothing.
      cancelling.current.delete(id);
    };

    const cancelInstall = async (id: string) => {
      cancelling.current.add(id);
      try {
        await cancel(id);
      } catch (e) {
        // Nothing was stopped: whatever the install does next is reported as usual.
        console.error('Cancel failed:', e);
        cancelling.current.delete(id);
      }
    };

    const launchApp = async (id: string) => {
      try {
        await launch(id);
      } catch (e) {
        console.error('Launch failed', e);
        showAlert('Erreur de lancement', `Impossible de lancer l'application: ${errorText(e)}`);
      }
    };

    const uninstallApp = async (id: string) => {
      const confirmed = await askConfirm(
        `Désinstaller ${appName(id)}`,
        'Voulez-vous vraiment désinstaller cette application ?',
      );
      if (!confirmed) return;
      try {
        await uninstall(id);
      } catch (e) {
        console.error('Uninstall failed:', e);
        showAlert('Erreur', "Impossible de désinstaller l'application. Veuillez réessayer.");
        return;
      }
      await refreshStatuses();
    };

    const startLauncherUpdate = async (
      entry: RemoteVersionInfo | null | undefined,
      isWindows: boolean,
    ) => {
      if (!entry) return;
      const url = isWindows ? entry.windows_update_url : entry.update_url;
      const hash = isWindows ? entry.sha256_update_windows : entry.sha256_update_mac;
      if (!url || !hash) {
        showAlert(
          'Mise à jour indisponible',
          'Les fichiers de mise à jour ne sont pas encore disponibles pour cette plateforme.',
        );
        return;
      }
      dispatch({ type: 'operation', key: LAUNCHER, stage: 'Démarrage...', progress: 0 });
      try {
        await updateLauncher(url, hash);
      } catch (e) {
        console.error('Launcher update failed', e);
        dispatch({ type: 'operationDone', key: LAUNCHER });
        showAlert('Erreur de mise à jour', `La mise à jour a échoué:\n\n${errorText(e)}`);
      }
    };

    return {
      refreshStatuses,
      refreshRemoteVersions,
      startInstall,
      cancelInstall,
      launchApp,
      uninstallApp,
      startLauncherUpdate,
      setSettingsOpen: (open: boolean) => dispatch({ type: 'settings', open }),
    };
  }, [dialogs]);

  useEffect(() => {
    const { refreshStatuses, refreshRemoteVersions } = actions;
    const { showAlert } = dialogs;

    const onProgress = async (event: ProgressEvent) => {
      const key = event.app_id;
      if (event.status === RESTARTING_STAGE) {
        dispatch({ type: 'operation', key, stage: "L'application va redémarrer...", progress: 100 });
        return;
      }
      if (event.status !== COMPLETED_STAGE) {
        const progress = typeof event.progress === 'number' ? event.progress : 0;
        dispatch({ type: 'operation', key, stage: event.status, progress });
        return;
      }
      // The card keeps its last stage until the new statuses are in.
      const statuses = await refreshStatuses();
      const expected = expectedVersions.current.get(key);
      if (expected !== undefined) {
        const installed = statuses[key]?.version;
        // Compared as text: a build that reports 1.2 when 1.2.0 was
        // published is a deployment mismatch worth surfacing.
        if (typeof installed === 'string' && installed !== '' && installed !== expected) {
          showAlert(
            'Mise à jour incomplète',
            `La version installée (${installed}) ne correspond pas à la version attendue (${expected}).\n\n` +
              'Le déploiement est peut-être en cours — réessayez dans quelques minutes.',
          );
        }
        expectedVersions.current.delete(key);
      }
      dispatch({ type: 'operationDone', key, outcome: `${appName(key)} : installation terminée` });
    };

    getPlatform().then(
      (platform) => dispatch({ type: 'platform', isWindows: platform === 'windows' }),
      logFailure('Failed to get platform:'),
    );
    getCurrentVersion().then(
      (version) => dispatch({ type: 'currentVersion', version }),
      logFailure('Failed to get current version:'),
    );
    cleanupResidualData().catch(logFailure('Failed to clean up residual data:'));
    void refreshStatuses();
    void refreshRemoteVersions();
    return listen('install-progress', (event) => void onProgress(event));
  }, [actions, dialogs]);

  return [state, actions];
}
