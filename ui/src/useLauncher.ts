import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke, listen } from './bridge';
import { CATALOGUE, appName } from './catalogue';
import {
  LAUNCHER,
  type AppStatus,
  type Operation,
  type ProgressEvent,
  type RemoteVersions,
} from './types';

export interface MessageDialogState {
  /** Tells apart successive dialogs, so a late click on one that is closing cannot close its successor. */
  id: number;
  isOpen: boolean;
  title: string;
  message: string;
  variant: 'error' | 'confirm';
  onConfirm: () => void;
  onCancel?: () => void;
}

export interface ScreenState {
  appStatuses: Record<string, AppStatus>;
  remoteVersions: RemoteVersions;
  activeOperations: Record<string, Operation>;
  expectedVersions: Record<string, string>;
  isWindows: boolean;
  currentVersion: string | null;
  settingsOpen: boolean;
  dialog: MessageDialogState;
}

export type Action =
  | { type: 'platform'; isWindows: boolean }
  | { type: 'currentVersion'; version: string }
  | { type: 'statuses'; statuses: Record<string, AppStatus> }
  | { type: 'remoteVersions'; remote: RemoteVersions }
  | { type: 'operation'; key: string; stage: string; progress: number }
  | { type: 'operationDone'; key: string }
  | { type: 'expect'; key: string; version: string }
  | { type: 'expectDone'; key: string }
  | { type: 'settings'; open: boolean }
  | { type: 'dialogOpen'; dialog: Omit<MessageDialogState, 'isOpen'> }
  | { type: 'dialogClose'; id: number };

const noop = () => {};

export const initialState: ScreenState = {
  appStatuses: {},
  remoteVersions: {},
  activeOperations: {},
  expectedVersions: {},
  isWindows: false,
  currentVersion: null,
  settingsOpen: false,
  dialog: { id: 0, isOpen: false, title: '', message: '', variant: 'error', onConfirm: noop },
};

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

export function reducer(state: ScreenState, action: Action): ScreenState {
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
          [action.key]: { stage: action.stage, progress: action.progress },
        },
      };
    case 'operationDone':
      return { ...state, activeOperations: without(state.activeOperations, action.key) };
    case 'expect':
      return {
        ...state,
        expectedVersions: { ...state.expectedVersions, [action.key]: action.version },
      };
    case 'expectDone':
      return { ...state, expectedVersions: without(state.expectedVersions, action.key) };
    case 'settings':
      return { ...state, settingsOpen: action.open };
    case 'dialogOpen':
      return { ...state, dialog: { ...action.dialog, isOpen: true } };
    case 'dialogClose':
      // Only the fields' visibility changes, so the closing panel keeps its text.
      if (state.dialog.id !== action.id || !state.dialog.isOpen) return state;
      return { ...state, dialog: { ...state.dialog, isOpen: false } };
  }
}

export interface LauncherActions {
  refreshStatuses(): Promise<Record<string, AppStatus>>;
  refreshRemoteVersions(): Promise<void>;
  showAlert(title: string, message: string): void;
  askConfirm(title: string, message: string): Promise<boolean>;
  startInstall(id: string, url: string, hash: string | null, version: string | null): Promise<void>;
  launchApp(id: string): Promise<void>;
  uninstallApp(id: string): Promise<void>;
  startLauncherUpdate(): Promise<void>;
  setSettingsOpen(open: boolean): void;
}

/**
 * The screen's whole state and every flow that changes it. Flows run across
 * awaits, so they read the state through a ref that each dispatch updates at
 * once rather than through a render's snapshot.
 */
export function useLauncher(): [ScreenState, LauncherActions] {
  const [state, setState] = useState(initialState);
  const ref = useRef(state);
  const dialogIds = useRef(0);

  const dispatch = useCallback((action: Action) => {
    ref.current = reducer(ref.current, action);
    setState(ref.current);
  }, []);

  const actions = useMemo<LauncherActions>(() => {
    const openDialog = (dialog: Omit<MessageDialogState, 'id' | 'isOpen'>) => {
      const id = ++dialogIds.current;
      dispatch({ type: 'dialogOpen', dialog: { ...dialog, id } });
      return id;
    };

    const showAlert = (title: string, message: string) => {
      const id = openDialog({
        title,
        message,
        variant: 'error',
        onConfirm: () => dispatch({ type: 'dialogClose', id }),
      });
    };

    // A newer dialog simply replaces this one; the promise is then left
    // pending for good, and the flow that asked goes no further.
    const askConfirm = (title: string, message: string) =>
      new Promise<boolean>((resolve) => {
        const answer = (yes: boolean) => () => {
          dispatch({ type: 'dialogClose', id });
          resolve(yes);
        };
        const id = openDialog({
          title,
          message,
          variant: 'confirm',
          onConfirm: answer(true),
          onCancel: answer(false),
        });
      });

    const refreshStatuses = async () => {
      const next: Record<string, AppStatus> = {};
      for (const app of CATALOGUE) {
        try {
          next[app.id] = await invoke('get_app_status', { appId: app.id });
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
        const remote = await invoke('check_updates', {});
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
      dispatch({ type: 'operation', key: id, stage: 'Démarrage...', progress: 0 });
      if (version) dispatch({ type: 'expect', key: id, version });
      try {
        await invoke('install_app', {
          appId: id,
          url,
          expectedSha256: hash ?? null,
          version: version ?? null,
        });
      } catch (e) {
        console.error('Install failed', e);
        dispatch({ type: 'operationDone', key: id });
        showAlert("Erreur d'installation", `L'installation a échoué:\n\n${errorText(e)}`);
      }
    };

    const launchApp = async (id: string) => {
      try {
        await invoke('launch_app', { appId: id });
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
        await invoke('uninstall_app', { appId: id });
      } catch (e) {
        console.error('Uninstall failed:', e);
        showAlert('Erreur', "Impossible de désinstaller l'application. Veuillez réessayer.");
        return;
      }
      await refreshStatuses();
    };

    const startLauncherUpdate = async () => {
      const { remoteVersions, isWindows } = ref.current;
      const entry = remoteVersions[LAUNCHER];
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
        await invoke('update_launcher', { url, expectedSha256: hash });
      } catch (e) {
        console.error('Launcher update failed', e);
        dispatch({ type: 'operationDone', key: LAUNCHER });
        showAlert('Erreur de mise à jour', `La mise à jour a échoué:\n\n${errorText(e)}`);
      }
    };

    return {
      refreshStatuses,
      refreshRemoteVersions,
      showAlert,
      askConfirm,
      startInstall,
      launchApp,
      uninstallApp,
      startLauncherUpdate,
      setSettingsOpen: (open: boolean) => dispatch({ type: 'settings', open }),
    };
  }, [dispatch]);

  useEffect(() => {
    const { refreshStatuses, refreshRemoteVersions, showAlert } = actions;

    const onProgress = async (event: ProgressEvent) => {
      const key = event.app_id;
      if (event.status === 'restarting') {
        dispatch({ type: 'operation', key, stage: "L'application va redémarrer...", progress: 100 });
        return;
      }
      if (event.status !== 'completed') {
        const progress = typeof event.progress === 'number' ? event.progress : 0;
        dispatch({ type: 'operation', key, stage: event.status, progress });
        return;
      }
      // The card keeps its last stage until the new statuses are in.
      const statuses = await refreshStatuses();
      const expected = ref.current.expectedVersions[key];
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
        dispatch({ type: 'expectDone', key });
      }
      dispatch({ type: 'operationDone', key });
    };

    invoke('get_platform', {}).then(
      (platform) => dispatch({ type: 'platform', isWindows: platform === 'windows' }),
      (e) => console.error('Failed to get platform:', e),
    );
    invoke('get_current_version', {}).then(
      (version) => dispatch({ type: 'currentVersion', version }),
      (e) => console.error('Failed to get current version:', e),
    );
    invoke('cleanup_residual_data', {}).catch((e) =>
      console.error('Failed to clean up residual data:', e),
    );
    void refreshStatuses();
    void refreshRemoteVersions();
    return listen('install-progress', (event) => void onProgress(event));
  }, [actions, dispatch]);

  return [state, actions];
}
