import { memo, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { AnimatePresence } from 'motion/react';
import * as motion from 'motion/react-m';
import { Info, TriangleAlert } from 'lucide-react';
import { useDialogLayer } from './useDialogLayer';

export interface MessageDialogProps {
  open: boolean;
  title: string;
  message: string;
  variant: 'error' | 'confirm';
  onConfirm: () => void;
  onCancel?: () => void;
  /** Stacking order among the page's dialogs. */
  z: number;
  /** Changes whenever a different message replaces the shown one. */
  messageKey?: number;
}

const fade = { duration: 0.15 };

function Panel({ title, message, variant, onConfirm, onCancel, z, messageKey }: Omit<MessageDialogProps, 'open'>) {
  const panel = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const messageId = useId();
  const confirm = variant === 'confirm';
  // The backdrop and Escape answer the way the safe button does.
  const dismiss = confirm ? (onCancel ?? onConfirm) : onConfirm;
  useDialogLayer(panel, first, dismiss, z);

  useEffect(() => {
    first.current?.focus();
  }, [messageKey]);

  // In a small window the text scrolls under the title row while the buttons stay in view; it
  // can then be reached from the keyboard too, to be scrolled.
  const text = useRef<HTMLDivElement>(null);
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    const measure = () => {
      const el = text.current;
      if (el) setScrolls(el.scrollHeight > el.clientHeight + 1);
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [message, title]);

  return (
    <div className="fixed inset-0 flex items-center justify-center p-4" style={{ zIndex: z }}>
      <motion.div
        data-testid="dialog-backdrop"
        data-backdrop
        className="absolute inset-0 bg-black/60 gpu:backdrop-blur-sm"
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
        exit={{ opacity: 0 }}
        transition={fade}
        onClick={dismiss}
      />
      <motion.div
        ref={panel}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={messageId}
        tabIndex={-1}
        className="relative flex max-h-full w-full max-w-sm flex-col overflow-hidden rounded-2xl border border-white/10 bg-panel shadow-2xl outline-none"
        initial={{ opacity: 0, scale: 0.95, y: 10 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        exit={{ opacity: 0, scale: 0.95, y: 10 }}
        transition={fade}
      >
        <div className="flex min-h-0 flex-col p-6">
          <div
            ref={text}
            tabIndex={scrolls ? 0 : undefined}
            className="scroll-area mb-6 flex min-h-0 items-start gap-4 overflow-y-auto"
          >
            <div
              className={
                confirm
                  ? 'shrink-0 rounded-xl bg-amber-500/15 p-3 text-amber-400'
                  : 'shrink-0 rounded-xl bg-red-500/15 p-3 text-red-400'
              }
            >
              {confirm ? <Info size={24} aria-hidden /> : <TriangleAlert size={24} aria-hidden />}
            </div>
            <div className="min-w-0 pt-1">
              <h2 id={titleId} className="mb-2 text-lg font-bold text-white">
                {title}
              </h2>
              <p id={messageId} className="text-sm leading-relaxed break-words whitespace-pre-line text-white/60">
                {message}
              </p>
            </div>
          </div>
          <div className="flex shrink-0 gap-3">
            {confirm && (
              <button
                ref={first}
                type="button"
                onClick={onCancel}
                className="flex-1 rounded-xl border border-white/10 bg-white/5 px-4 py-2.5 text-sm font-medium text-white transition-all hover:bg-white/10 active:scale-[0.97]"
              >
                Annuler
              </button>
            )}
            <button
              ref={confirm ? undefined : first}
              type="button"
              onClick={onConfirm}
              className="flex-1 rounded-xl bg-red-600 px-4 py-2.5 text-sm font-bold text-white shadow-lg shadow-red-900/40 transition-all hover:bg-red-500 active:scale-[0.97]"
            >
              {confirm ? 'Confirmer' : 'OK'}
            </button>
          </div>
        </div>
      </motion.div>
    </div>
  );
}

/** The page's one message dialog: an error with "OK", or a confirmation. */
function MessageDialog({ open, ...rest }: MessageDialogProps) {
  return <AnimatePresence>{open && <Panel key="panel" {...rest} />}</AnimatePresence>;
}

export default memo(MessageDialog);
