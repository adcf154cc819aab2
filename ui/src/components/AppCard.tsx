import { memo, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type RefObject } from 'react';
import * as motion from 'motion/react-m';
import { Download, HardDrive, Play, Trash2 } from 'lucide-react';
import type { Logo } from '../catalogue';
import { isCancellableStage } from '../stages';
import type { AppState } from '../types';
import { barTransform, percentLabel } from './percent';
import { useFrameValue } from './useFrameValue';

export interface AppCardProps {
  id: string;
  name: string;
  description: string;
  icon?: Logo;
  comingSoon?: string;
  status: AppState;
  installedVersion?: string | null;
  latestVersion?: string | null;
  isProcessing: boolean;
  progress: number;
  processingStage?: string;
  /** False until the first statuses are in: the buttons shown before then may be the wrong ones. */
  statusKnown?: boolean;
  /** How the last operation on the app ended, for screen readers; none before the first ends. */
  outcome?: string;
  onInstall: () => void;
  onLaunch: () => void;
  onUninstall: () => void;
  onCancel?: () => void;
}

const BADGE_TEXT: Record<AppState, string> = {
  installed: 'Installé',
  'update-available': 'Mise à jour',
  'not-installed': 'Disponible',
};

const BADGE_LOOK: Record<AppState, string> = {
  installed: 'text-green-400 bg-green-500/10 border-green-500/20',
  'update-available': 'text-accent bg-accent/10 border-accent/20',
  'not-installed': 'text-white/40 bg-white/5 border-white/10',
};

const ACTION =
  'flex items-center justify-center gap-2 rounded-xl py-4 font-bold text-white transition-all hover:scale-[1.03] active:scale-[0.97]';

function LogoTile({ icon, name }: { icon?: Logo; name: string }) {
  let content;
  if (!icon) {
    content = <HardDrive size={32} className="text-white/40" aria-hidden />;
  } else if (typeof icon === 'string') {
    content = (
      <img src={icon} alt={name} draggable={false} className="h-full w-full object-contain drop-shadow-lg" />
    );
  } else {
    const Drawn = icon;
    content = <Drawn title={name} className="h-full w-full drop-shadow-lg" />;
  }
  return (
    <div className="flex h-20 w-20 shrink-0 items-center justify-center rounded-2xl border-2 border-white/15 bg-gradient-to-br from-white/10 to-white/5 p-3 shadow-[0_0_20px_rgba(139,92,246,0.1)] transition-all group-hover:scale-105 group-hover:shadow-[0_0_30px_rgba(139,92,246,0.3)]">
      {content}
    </div>
  );
}

function UninstallButton({ name, onUninstall }: { name: string; onUninstall: () => void }) {
  return (
    <button
      type="button"
      title="Désinstaller"
      aria-label={`Désinstaller ${name}`}
      onClick={onUninstall}
      className="flex w-14 shrink-0 items-center justify-center rounded-xl border-2 border-red-500/20 bg-red-500/10 py-4 text-red-400 transition-all hover:scale-[1.03] hover:border-red-500/30 hover:bg-red-500/20 hover:text-red-300 active:scale-[0.97]"
    >
      <Trash2 size={20} aria-hidden />
    </button>
  );
}

const sameStage = (a: { stage?: string }, b: { stage?: string }) => a.stage === b.stage;

function ProgressPanel(props: { name: string; stage?: string; progress: number; onCancel?: () => void }) {
  const latest = useMemo(() => ({ stage: props.stage, progress: props.progress }), [props.stage, props.progress]);
  const { stage, progress } = useFrameValue(latest, sameStage);
  const { name, onCancel } = props;
  // Asked once: the download ends within a moment, and the panel with it.
  const [cancelAsked, setCancelAsked] = useState(false);
  const stageText = stage || 'Chargement...';
  const whole = Math.round(progress);
  return (
    <div
      role="group"
      aria-label={`Installation de ${name}`}
      tabIndex={-1}
      data-focus-first
      className="rounded-xl border border-white/5 bg-black/20 p-4"
    >
      <div className="mb-3 flex items-center justify-between gap-3 text-xs font-medium text-white/70">
        <span className="flex min-w-0 items-center gap-2">
          <span className="h-1.5 w-1.5 shrink-0 rounded-full bg-accent gpu:motion-safe:animate-pulse" aria-hidden />
          <span className="truncate">{stageText}</span>
        </span>
        <span className="flex shrink-0 items-center gap-3">
          <span data-percent>{percentLabel(progress)}</span>
          {onCancel && isCancellableStage(stage) ? (
            <button
              type="button"
              aria-label={`Annuler le téléchargement de ${name}`}
              aria-disabled={cancelAsked}
              onClick={() => {
                if (cancelAsked) return;
                setCancelAsked(true);
                onCancel();
              }}
              className="-my-1 rounded-md border border-white/10 bg-white/5 px-2 py-0.5 text-white/70 transition-colors hover:bg-white/10 hover:text-white aria-disabled:cursor-wait aria-disabled:opacity-50"
            >
              Annuler
            </button>
          ) : null}
        </span>
      </div>
      <div
        role="progressbar"
        aria-label={name}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={whole}
        aria-valuetext={`${stageText} ${whole} %`}
        className="h-1.5 overflow-hidden rounded-full bg-white/5"
      >
        <div
          className="h-full origin-left rounded-full bg-gradient-to-r from-primary to-accent shadow-[0_0_10px_rgba(139,92,246,0.5)] gpu:transition-transform gpu:duration-150 gpu:ease-linear"
          style={{ transform: barTransform(progress) }}
        />
      </div>
    </div>
  );
}

function Actions(props: AppCardProps) {
  const { comingSoon, isProcessing, status, name, progress, processingStage } = props;
  if (comingSoon) {
    return (
      <div className="w-full cursor-not-allowed rounded-xl border-2 border-white/10 bg-white/5 px-6 py-4 text-center font-bold text-white/30">
        Bientôt disponible
      </div>
    );
  }
  if (isProcessing)
    return <ProgressPanel name={name} stage={processingStage} progress={progress} onCancel={props.onCancel} />;
  if (status === 'installed') {
    return (
      <div className="flex gap-3">
        <button
          type="button"
          aria-label={`Lancer ${name}`}
          data-focus-first
          onClick={props.onLaunch}
          className={`${ACTION} group/btn flex-1 border-2 border-white/20 bg-gradient-to-r from-white/10 to-white/5 shadow-lg hover:border-white/30 hover:from-white/15 hover:to-white/10 hover:shadow-xl`}
        >
          <span className="rounded-md bg-white/10 p-1 transition-colors group-hover/btn:bg-white/20">
            <Play size={14} fill="currentColor" aria-hidden />
          </span>
          Lancer
        </button>
        <UninstallButton name={name} onUninstall={props.onUninstall} />
      </div>
    );
  }
  const download = (
    <Download size={20} className="transition-transform group-hover/btn:-translate-y-0.5" aria-hidden />
  );
  if (status === 'update-available') {
    return (
      <div className="flex gap-3">
        <button
          type="button"
          aria-label={`Mettre à jour ${name}`}
          data-focus-first
          onClick={props.onInstall}
          className={`${ACTION} group/btn flex-1 border-2 border-accent/30 bg-gradient-to-r from-accent via-accent to-secondary shadow-[0_8px_30px_rgba(251,191,36,0.4)] hover:from-accent/90 hover:via-secondary hover:to-primary hover:shadow-[0_12px_40px_rgba(251,191,36,0.5)]`}
        >
          {download}
          Mettre à jour
        </button>
        <UninstallButton name={name} onUninstall={props.onUninstall} />
      </div>
    );
  }
  return (
    <button
      type="button"
      aria-label={`Installer ${name}`}
      data-focus-first
      onClick={props.onInstall}
      className={`${ACTION} group/btn w-full border-2 border-primary/30 bg-gradient-to-r from-primary via-primary to-secondary shadow-[0_8px_30px_rgba(139,92,246,0.4)] hover:from-primary/90 hover:via-secondary hover:to-accent hover:shadow-[0_12px_40px_rgba(139,92,246,0.5)]`}
    >
      {download}
      Installer
    </button>
  );
}

/**
 * Keeps keyboard focus in the action area when the control that held it is replaced (a
 * button by the progress panel, the panel by the buttons of the app's new state): the area's
 * new first control takes it, where the window would otherwise drop it to the page's start.
 */
function useFocusFollowing(area: RefObject<HTMLElement | null>, form: string) {
  const held = useRef<Element | null>(null);
  const onFocus = (e: FocusEvent) => {
    held.current = e.target;
  };
  const onBlur = (e: FocusEvent) => {
    const left = e.target;
    if (e.relatedTarget) {
      held.current = null;
      return;
    }
    // Focus that went nowhere: a control removed while focused, or the user clicking away.
    // Only in the second case is the control still in the page a moment later.
    queueMicrotask(() => {
      if (left.isConnected && held.current === left) held.current = null;
    });
  };
  useLayoutEffect(() => {
    const was = held.current;
    if (!was || was.isConnected) return;
    held.current = null;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    area.current?.querySelector<HTMLElement>('[data-focus-first]')?.focus();
  }, [area, form]);
  return { onFocus, onBlur };
}

function announcement({ name, isProcessing, processingStage, outcome }: AppCardProps): string {
  if (isProcessing) return `${name} : ${processingStage || 'Chargement...'}`;
  return outcome ?? '';
}

function AppCard(props: AppCardProps) {
  const { name, description, icon, comingSoon, status, installedVersion, latestVersion, isProcessing } = props;
  const badgeText = comingSoon ?? BADGE_TEXT[status];
  const area = useRef<HTMLDivElement>(null);
  const cancellable = isCancellableStage(props.processingStage);
  const form = comingSoon ? 'soon' : isProcessing ? `progress:${cancellable}` : status;
  const focus = useFocusFollowing(area, form);
  const waiting = props.statusKnown === false && !isProcessing && !comingSoon;
  return (
    <motion.div
      className="h-full"
      initial={{ opacity: 0, y: 20 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.4, ease: 'easeOut' }}
    >
      <article
        aria-label={name}
        aria-busy={isProcessing || undefined}
        className={`group relative flex h-full flex-col overflow-hidden rounded-2xl glass p-7 transition-transform duration-300 hover:-translate-y-1 ${
          comingSoon ? 'opacity-40 grayscale' : ''
        }`}
      >
        <div className="pointer-events-none absolute inset-0 bg-gradient-to-br from-primary/10 via-secondary/5 to-transparent opacity-0 transition-opacity duration-500 group-hover:opacity-100" />
        {/* Softened only on a GPU: a software painter blurs the whole card again for every
            change inside it, such as each step of the progress bar under the pointer. */}
        <div className="pointer-events-none absolute -inset-px bg-gradient-to-br from-primary/20 via-secondary/10 to-transparent opacity-0 gpu:blur-sm transition-opacity duration-500 group-hover:opacity-100" />

        <div className="relative flex flex-1 flex-col">
          <div className="mb-6 flex items-start justify-between gap-4">
            <LogoTile icon={icon} name={name} />
            <span
              className={`rounded-full border px-3 py-1 text-[10px] font-bold tracking-wider uppercase gpu:backdrop-blur-md ${BADGE_LOOK[status]}`}
            >
              {badgeText}
            </span>
          </div>

          <div className="mb-3 flex items-center justify-between gap-3">
            <h2 className="text-2xl font-extrabold text-white transition-colors group-hover:text-indigo-100">{name}</h2>
            {installedVersion ? (
              <span data-testid="version-tag" className="shrink-0 rounded bg-white/5 px-2 py-1 font-mono text-xs text-white/40">
                v{installedVersion}
                {status === 'update-available' && latestVersion ? (
                  <span className="ml-1 text-accent">→ v{latestVersion}</span>
                ) : null}
              </span>
            ) : null}
          </div>

          <p className="mb-8 text-sm leading-relaxed font-medium text-white/60">{description}</p>

          <div
            ref={area}
            className="mt-auto"
            data-focus-return
            inert={waiting}
            onFocus={focus.onFocus}
            onBlur={focus.onBlur}
          >
            <Actions {...props} />
          </div>
        </div>
      </article>
      {/* Outside the card, which says it is busy while it works: some readers hold back what
          changes inside a busy region until it is done. */}
      <div aria-live="polite" aria-atomic="true" data-testid={`live-${props.id}`} className="sr-only">
        {announcement(props)}
      </div>
    </motion.div>
  );
}

export default memo(AppCard);
