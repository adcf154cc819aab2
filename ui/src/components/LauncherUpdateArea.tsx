import { memo } from 'react';
import type { Operation } from '../types';
import { barTransform, percentLabel } from './percent';
import { useFrameValue } from './useFrameValue';

interface Props {
  operation?: Operation;
  showBanner: boolean;
  currentVersion: string | null;
  latestVersion?: string;
  onUpdate: () => void;
}

const sameStage = (a?: Operation, b?: Operation) => a?.stage === b?.stage;

function LauncherUpdateArea(props: Props) {
  // Kept in the page while nothing runs, so that screen readers hear the first stage too.
  const stage = props.operation?.stage;
  return (
    <>
      <Area {...props} />
      <div aria-live="polite" aria-atomic="true" data-testid="live-launcher" className="sr-only">
        {stage ? `Mise à jour du Launcher : ${stage}` : ''}
      </div>
    </>
  );
}

function Area({
  operation,
  showBanner,
  currentVersion,
  latestVersion,
  onUpdate,
}: Props) {
  const shown = useFrameValue(operation, sameStage);
  if (operation && shown) {
    const { stage, progress } = shown;
    return (
      <div className="mx-auto mb-8 max-w-6xl px-4">
        <div className="rounded-xl border border-white/10 bg-white/5 p-4">
          <div className="mb-2 flex items-center justify-between gap-4">
            <span data-testid="launcher-stage" className="text-sm text-white/80">
              {stage}
            </span>
            <span className="text-xs text-white/40">{percentLabel(progress)}</span>
          </div>
          <div
            role="progressbar"
            aria-label="Mise à jour du Launcher"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(progress)}
            aria-valuetext={`${stage ? `${stage} ` : ''}${Math.round(progress)} %`}
            className="h-1.5 overflow-hidden rounded-full bg-white/10"
          >
            <div
              className="h-full origin-left rounded-full bg-gradient-to-r from-indigo-500 to-purple-500 gpu:transition-transform gpu:duration-300"
              style={{ transform: barTransform(progress) }}
            />
          </div>
        </div>
      </div>
    );
  }
  if (!showBanner) return null;
  return (
    <div className="mx-auto mb-8 max-w-6xl px-4">
      <div
        role="status"
        className="flex items-center justify-between gap-4 rounded-xl border border-indigo-500/20 bg-gradient-to-r from-indigo-500/10 to-purple-500/10 p-4"
      >
        <div className="flex min-w-0 items-center gap-3">
          <span className="h-2 w-2 shrink-0 rounded-full bg-indigo-400 gpu:motion-safe:animate-pulse" aria-hidden />
          <p className="text-sm text-white/80">
            Nouvelle version du Launcher disponible
            <span className="ml-2 text-white/40">
              v{currentVersion} → v{latestVersion}
            </span>
          </p>
        </div>
        <button
          type="button"
          onClick={onUpdate}
          className="shrink-0 rounded-lg border border-indigo-500/30 bg-indigo-500/20 px-4 py-1.5 text-sm font-medium text-indigo-300 transition-all hover:scale-105 hover:bg-indigo-500/30 active:scale-95"
        >
          Mettre à jour
        </button>
      </div>
    </div>
  );
}

export default memo(LauncherUpdateArea);
