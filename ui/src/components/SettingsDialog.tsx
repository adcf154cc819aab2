import { memo, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { AnimatePresence } from 'motion/react';
import * as motion from 'motion/react-m';
import { ShieldAlert, Trash2, TriangleAlert, X } from 'lucide-react';
import { getCurrentVersion, logFailure, nuclearUninstall } from '../commands';
import MessageDialog from './MessageDialog';
import { useDialogLayer } from './useDialogLayer';

interface Props {
  open: boolean;
  onClose: () => void;
}

const Z_SETTINGS = 40;
const Z_SETTINGS_ERROR = 45;

interface PanelProps {
  version: string | null;
  expanded: boolean;
  removing: boolean;
  onExpand: (expanded: boolean) => void;
  onRemoveAll: () => void;
  onClose: () => void;
}

function Panel({ version, expanded, removing, onExpand, onRemoveAll, onClose }: PanelProps) {
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  useDialogLayer(panel, close, onClose, Z_SETTINGS);

  // The danger zone swaps its button for the confirmation and back: focus follows to the
  // control that took the place of the pressed one, never to the page behind the dialog.
  const zone = useRef<HTMLDivElement>(null);
  const shownExpanded = useRef(expanded);
  useLayoutEffect(() => {
    if (shownExpanded.current === expanded) return;
    shownExpanded.current = expanded;
    const active = document.activeElement;
    if (active && active !== document.body && !zone.current?.contains(active)) return;
    zone.current?.querySelector<HTMLElement>('[data-focus-first]')?.focus();
  }, [expanded]);

  return (
    <div className="fixed inset-0 flex items-center justify-center p-4" style={{ zIndex: Z_SETTINGS }}>
      <motion.div
        data-testid="settings-backdrop"
        data-backdrop
        className="absolute inset-0 bg-black/60 gpu:backdrop-blur-sm"
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
        exit={{ opacity: 0 }}
        transition={{ duration: 0.15 }}
        onClick={onClose}
      />
      <motion.div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="relative flex max-h-[85vh] w-full max-w-md flex-col overflow-hidden rounded-2xl border border-white/10 bg-panel shadow-2xl outline-none"
        initial={{ opacity: 0, scale: 0.95, y: 20 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        exit={{ opacity: 0, scale: 0.95, y: 20 }}
        transition={{ duration: 0.15 }}
      >
        <div className="flex shrink-0 items-center justify-between border-b border-white/5 bg-white/5 p-6">
          <h2 id={titleId} className="text-xl font-bold text-white">
            Paramètres
          </h2>
          <button
            ref={close}
            type="button"
            aria-label="Fermer"
            onClick={onClose}
            className="rounded-lg p-2 text-white/60 transition-colors hover:bg-white/10 hover:text-white"
          >
            <X size={20} aria-hidden />
          </button>
        </div>

        <div className="scroll-area space-y-6 overflow-y-auto p-6">
          <section>
            <h3 className="mb-3 text-sm font-medium tracking-wider text-white/40 uppercase">Général</h3>
            <div className="rounded-xl border border-white/5 bg-white/5 p-4">
              <p className="text-sm text-white">
                Version du Launcher: <span className="font-mono text-accent">v{version ?? '...'}</span>
              </p>
              <p className="mt-1 text-xs text-white/40">Meridane Creative Suite</p>
            </div>
          </section>

          <section ref={zone}>
            <h3 className="mb-3 flex items-center gap-2 text-sm font-medium tracking-wider text-red-400/60 uppercase">
              <TriangleAlert size={14} aria-hidden />
              Zone de Danger
            </h3>
            {expanded ? (
              <div className="rounded-xl border border-red-500/30 bg-red-950/30 p-4 text-red-200">
                <div className="flex gap-3">
                  <ShieldAlert size={24} className="shrink-0 text-red-500" aria-hidden />
                  <div className="min-w-0 text-sm">
                    <p className="mb-2 font-bold text-red-400">Êtes-vous absolument sûr ?</p>
                    <p className="mb-2">Cette action est irréversible. Elle supprimera :</p>
                    <ul className="list-inside list-disc space-y-1 opacity-80">
                      <li>Meridane Launcher</li>
                      <li>Brisnel &amp; Torvane</li>
                      <li>Tous les fichiers de configuration et caches</li>
                    </ul>
                  </div>
                </div>
                <div className="mt-4 flex gap-3">
                  <button
                    type="button"
                    data-focus-first
                    onClick={() => onExpand(false)}
                    className="flex-1 rounded-lg bg-white/5 px-4 py-2 text-sm font-medium text-white transition-colors hover:bg-white/10"
                  >
                    Annuler
                  </button>
                  {/* Pressed once: the removal runs until the launcher quits or it fails. Refused
                      rather than disabled, so that it keeps the focus while it runs. */}
                  <button
                    type="button"
                    onClick={() => {
                      if (!removing) onRemoveAll();
                    }}
                    aria-disabled={removing}
                    aria-busy={removing}
                    className={`flex-1 rounded-lg bg-red-600 px-4 py-2 text-sm font-bold text-white transition-all ${
                      removing ? 'cursor-wait opacity-70' : 'hover:scale-[1.02] hover:bg-red-500 active:scale-[0.98]'
                    }`}
                  >
                    {removing ? 'Suppression...' : 'Tout Supprimer'}
                  </button>
                </div>
              </div>
            ) : (
              <button
                type="button"
                data-focus-first
                onClick={() => onExpand(true)}
                className="flex w-full items-center gap-4 rounded-xl border border-red-500/20 bg-red-500/10 p-4 text-left text-red-400 transition-colors hover:bg-red-500/20"
              >
                <span className="shrink-0 rounded-lg bg-red-500/20 p-2">
                  <Trash2 size={20} aria-hidden />
                </span>
                <span className="min-w-0">
                  <span className="block font-bold">Désinstallation Complète</span>
                  <span className="block text-xs opacity-70">Supprime le Launcher et toutes les applications</span>
                </span>
              </button>
            )}
          </section>
        </div>
      </motion.div>
    </div>
  );
}

/**
 * Stays mounted while hidden, so that the shown version and the danger
 * zone's expanded state carry over from one opening to the next.
 */
function SettingsDialog({ open, onClose }: Props) {
  const [version, setVersion] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const [errorOpen, setErrorOpen] = useState(false);
  const [removing, setRemoving] = useState(false);

  useEffect(() => {
    if (!open) return;
    getCurrentVersion().then(setVersion, logFailure('Failed to get current version:'));
  }, [open]);

  const removeAll = () => {
    setRemoving(true);
    nuclearUninstall().catch((e: unknown) => {
      console.error('Nuclear uninstall failed:', e);
      setRemoving(false);
      setErrorOpen(true);
    });
  };

  return (
    <>
      <AnimatePresence>
        {open && (
          <Panel
            key="settings"
            version={version}
            expanded={expanded}
            removing={removing}
            onExpand={setExpanded}
            onRemoveAll={removeAll}
            onClose={onClose}
          />
        )}
      </AnimatePresence>
      <MessageDialog
        open={errorOpen}
        variant="error"
        title="Erreur"
        message="Une erreur est survenue lors de la désinstallation. Veuillez réessayer."
        onConfirm={() => setErrorOpen(false)}
        z={Z_SETTINGS_ERROR}
      />
    </>
  );
}

export default memo(SettingsDialog);
