import { memo, useMemo } from 'react';
import * as motion from 'motion/react-m';
import { Download, HardDrive, Play, Trash2 } from 'lucide-react';
import type { Logo } from '../catalogue';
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
  onInstall: () => void;
  onLaunch: () => void;
  onUninstall: () => void;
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

function UninstallButton({ onUninstall }: { onUninstall: () => void }) {
  return (
    <button
      type="button"
      title="Désinstaller"
      aria-label="Désinstaller"
      onClick={onUninstall}
      className="flex w-14 shrink-0 items-center justify-center rounded-xl border-2 border-red-500/20 bg-red-500/10 py-4 text-red-400 transition-all hover:scale-[1.03] hover:border-red-500/30 hover:bg-red-500/20 hover:text-red-300 active:scale-[0.97]"
    >
      <Trash2 size={20} aria-hidden />
    </button>
  );
}

const sameStage = (a: { stage?: string }, b: { stage?: string }) => a.stage === b.stage;

function ProgressPanel(props: { name: string; stage?: string; progress: number }) {
  const latest = useMemo(() => ({ stage: props.stage, progress: props.progress }), [props.stage, props.progress]);
  const { stage, progress } = useFrameValue(latest, sameStage);
  const { name } = props;
  return (
    <div className="rounded-xl border border-white/5 bg-black/20 p-4">
      <div className="mb-3 flex items-center justify-between gap-3 text-xs font-medium text-white/70">
        <span className="flex min-w-0 items-center gap-2">
          <span className="h-1.5 w-1.5 shrink-0 rounded-full bg-accent gpu:motion-safe:animate-pulse" aria-hidden />
          <span className="truncate">{stage || 'Chargement...'}</span>
        </span>
        <span>{percentLabel(progress)}</span>
      </div>
      <div
        role="progressbar"
        aria-label={name}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={progress}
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
  if (isProcessing) return <ProgressPanel name={name} stage={processingStage} progress={progress} />;
  if (status === 'installed') {
    return (
      <div className="flex gap-3">
        <button
          type="button"
          onClick={props.onLaunch}
          className={`${ACTION} group/btn flex-1 border-2 border-white/20 bg-gradient-to-r from-white/10 to-white/5 shadow-lg hover:border-white/30 hover:from-white/15 hover:to-white/10 hover:shadow-xl`}
        >
          <span className="rounded-md bg-white/10 p-1 transition-colors group-hover/btn:bg-white/20">
            <Play size={14} fill="currentColor" aria-hidden />
          </span>
          Lancer
        </button>
        <UninstallButton onUninstall={props.onUninstall} />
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
          onClick={props.onInstall}
          className={`${ACTION} group/btn flex-1 border-2 border-accent/30 bg-gradient-to-r from-accent via-accent to-secondary shadow-[0_8px_30px_rgba(251,191,36,0.4)] hover:from-accent/90 hover:via-secondary hover:to-primary hover:shadow-[0_12px_40px_rgba(251,191,36,0.5)]`}
        >
          {download}
          Mettre à jour
        </button>
        <UninstallButton onUninstall={props.onUninstall} />
      </div>
    );
  }
  return (
    <button
      type="button"
      onClick={props.onInstall}
      className={`${ACTION} group/btn w-full border-2 border-primary/30 bg-gradient-to-r from-primary via-primary to-secondary shadow-[0_8px_30px_rgba(139,92,246,0.4)] hover:from-primary/90 hover:via-secondary hover:to-accent hover:shadow-[0_12px_40px_rgba(139,92,246,0.5)]`}
    >
      {download}
      Installer
    </button>
  );
}

function AppCard(props: AppCardProps) {
  const { name, description, icon, comingSoon, status, installedVersion, latestVersion } = props;
  const badgeText = comingSoon ?? BADGE_TEXT[status];
  return (
    <motion.div
      className="h-full"
      initial={{ opacity: 0, y: 20 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.4, ease: 'easeOut' }}
    >
      <article
        aria-label={name}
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

          <div className="mt-auto">
            <Actions {...props} />
          </div>
        </div>
      </article>
    </motion.div>
  );
}

export default memo(AppCard);
