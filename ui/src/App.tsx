import { LazyMotion, MotionConfig, domAnimation } from 'motion/react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { CATALOGUE } from './catalogue';
import { BETA_ACCESS } from './config';
import { compareVersions, deriveStatus } from './versions';
import { LAUNCHER } from './types';
import {
  initialState,
  useLauncher,
  type LauncherActions,
  type ScreenState,
} from './useLauncher';
import { useMessageDialog } from './useMessageDialog';
import AppCard, { type AppCardProps } from './components/AppCard';
import Background from './components/Background';
import CardGrid from './components/CardGrid';
import Footer from './components/Footer';
import Header from './components/Header';
import LauncherUpdateArea from './components/LauncherUpdateArea';
import MessageDialog from './components/MessageDialog';
import SettingsDialog from './components/SettingsDialog';
import TitleBar from './components/TitleBar';

const Z_MESSAGE = 50;

type CardActions = Pick<AppCardProps, 'onInstall' | 'onLaunch' | 'onUninstall' | 'onCancel'>;

/** Whether the first statuses are in; until then a card's buttons are only a guess. */
const statusKnown = (state: ScreenState) => state.appStatuses !== initialState.appStatuses;

function cardProps(
  app: (typeof CATALOGUE)[number],
  state: ScreenState,
  betaAccess: boolean,
  cardActions: CardActions,
): AppCardProps {
  const comingSoon = betaAccess ? undefined : app.comingSoon;
  const remote = state.remoteVersions[app.id] ?? undefined;
  const operation = state.activeOperations[app.id];
  return {
    id: app.id,
    name: app.name,
    description: app.description,
    icon: app.icon,
    comingSoon,
    status: comingSoon ? 'not-installed' : deriveStatus(app.id, state.appStatuses, state.remoteVersions),
    installedVersion: state.appStatuses[app.id]?.version,
    latestVersion: remote?.version,
    isProcessing: operation !== undefined,
    progress: operation?.progress ?? 0,
    processingStage: operation?.stage,
    statusKnown: statusKnown(state),
    outcome: state.outcomes[app.id],
    ...cardActions,
    // An install that a page before a reload started ends out of this page's hearing: stopping
    // it would leave the card waiting for an end that never comes.
    onCancel: operation?.ours ? cardActions.onCancel : undefined,
  };
}

/**
 * Each card's buttons, made once: a progress event then re-renders only the
 * card whose operation moved. They act on the state the screen shows when
 * clicked, not on the state of the render that made them.
 */
function useCardActions(actions: LauncherActions, shown: { current: ScreenState }) {
  return useMemo(
    () =>
      new Map<string, CardActions>(
        CATALOGUE.map((app) => [
          app.id,
          {
            onInstall: () => {
              const state = shown.current;
              if (!statusKnown(state)) return;
              const remote = state.remoteVersions[app.id] ?? undefined;
              void actions.startInstall(
                app.id,
                state.isWindows ? app.winUrl : app.macUrl,
                (state.isWindows ? remote?.sha256_windows : remote?.sha256_mac) ?? null,
                remote?.version ?? null,
              );
            },
            onLaunch: () => {
              if (statusKnown(shown.current)) void actions.launchApp(app.id);
            },
            onUninstall: () => {
              if (statusKnown(shown.current)) void actions.uninstallApp(app.id);
            },
            onCancel: () => void actions.cancelInstall(app.id),
          },
        ]),
      ),
    [actions, shown],
  );
}

function showLauncherBanner(state: ScreenState): boolean {
  const latest = state.remoteVersions[LAUNCHER]?.version;
  return (
    !!state.currentVersion &&
    typeof latest === 'string' &&
    latest !== '' &&
    compareVersions(latest, state.currentVersion) === 1
  );
}

export default function App({ betaAccess = BETA_ACCESS }: { betaAccess?: boolean }) {
  const [dialog, dialogs] = useMessageDialog();
  const [state, actions] = useLauncher(dialogs);
  const shown = useRef(state);
  useLayoutEffect(() => {
    shown.current = state;
  });
  const cardActions = useCardActions(actions, shown);
  const openSettings = useCallback(() => actions.setSettingsOpen(true), [actions]);
  const closeSettings = useCallback(() => actions.setSettingsOpen(false), [actions]);
  const updateLauncher = useCallback(
    () => void actions.startLauncherUpdate(shown.current.remoteVersions[LAUNCHER], shown.current.isWindows),
    [actions],
  );

  // Marks on <html> for the tests in the real window, which must not mistake the prerendered
  // first screen for the page: set once the page has taken over and shows the first statuses
  // (data-ready), and once a manifest has arrived (data-manifest).
  useEffect(() => {
    const marks = document.documentElement.dataset;
    if (state.appStatuses !== initialState.appStatuses) marks.ready = 'true';
    if (state.remoteVersions !== initialState.remoteVersions) marks.manifest = 'true';
  }, [state.appStatuses, state.remoteVersions]);

  return (
    // Only the animation features the page uses are bundled, which keeps the
    // script that the window must load before its first frame smaller.
    <LazyMotion features={domAnimation} strict>
      <MotionConfig reducedMotion="user">
        <div className="dialog-layers fixed inset-0 flex flex-col overflow-hidden rounded-xl border-2 border-white/5 bg-surface text-white select-none">
          <Background />
          <TitleBar />
          <main className="scroll-area relative flex-1 overflow-x-hidden overflow-y-auto px-8 pt-4 pb-16">
            <Header onOpenSettings={openSettings} />
            <LauncherUpdateArea
              operation={state.activeOperations[LAUNCHER]}
              showBanner={showLauncherBanner(state)}
              currentVersion={state.currentVersion}
              latestVersion={state.remoteVersions[LAUNCHER]?.version}
              onUpdate={updateLauncher}
            />
            <CardGrid>
              {CATALOGUE.map((app) => (
                <AppCard key={app.id} {...cardProps(app, state, betaAccess, cardActions.get(app.id)!)} />
              ))}
            </CardGrid>
          </main>
          <Footer currentVersion={state.currentVersion} />
          <SettingsDialog open={state.settingsOpen} onClose={closeSettings} />
          <MessageDialog {...dialog} z={Z_MESSAGE} />
        </div>
      </MotionConfig>
    </LazyMotion>
  );
}
