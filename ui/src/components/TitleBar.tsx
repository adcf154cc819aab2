import { memo, type MouseEvent } from 'react';
import { Minus, X } from 'lucide-react';
import { closeWindow, logFailure, minimizeWindow, startWindowDrag } from '../commands';

function startDrag(e: MouseEvent<HTMLElement>) {
  if (e.button !== 0) return;
  // Pressing a window button must never turn into a drag.
  if ((e.target as HTMLElement).closest('button')) return;
  startWindowDrag().catch(logFailure('Failed to start dragging:'));
}

function minimize() {
  minimizeWindow().catch(logFailure('Failed to minimize:'));
}

function close() {
  closeWindow().catch(logFailure('Failed to close:'));
}

function TitleBar() {
  // The window's own title bar, and the page's banner: what it holds belongs to a landmark.
  return (
    <header
      data-testid="title-bar"
      onMouseDown={startDrag}
      className="relative z-10 flex h-12 shrink-0 items-center justify-between bg-gradient-to-b from-white/5 to-transparent px-4"
    >
      <span className="pointer-events-none text-xs font-bold tracking-[0.2em] text-white/30 uppercase">
        MERIDANE
      </span>
      <div className="flex items-center gap-3">
        <button
          type="button"
          title="Réduire"
          aria-label="Réduire"
          onClick={minimize}
          className="rounded-md p-1 text-white/60 transition-colors hover:bg-white/10 hover:text-white"
        >
          <Minus size={20} aria-hidden />
        </button>
        <button
          type="button"
          title="Fermer"
          aria-label="Fermer"
          onClick={close}
          className="rounded-md p-1 text-white/60 transition-colors hover:bg-red-500/20 hover:text-red-400"
        >
          <X size={20} aria-hidden />
        </button>
      </div>
    </header>
  );
}

export default memo(TitleBar);
