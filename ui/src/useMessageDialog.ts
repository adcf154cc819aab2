import { useMemo, useRef, useState } from 'react';
import type { MessageDialogProps } from './components/MessageDialog';

type Variant = MessageDialogProps['variant'];

interface Shown {
  /** Tells apart successive dialogs, so a late click on one that is closing cannot answer its successor. */
  id: number;
  isOpen: boolean;
  title: string;
  message: string;
  variant: Variant;
}

export interface MessageDialogs {
  /** Opens an error dialog, closed by "OK". */
  showAlert(title: string, message: string): void;
  /** Opens a confirmation and answers whether it was confirmed. */
  askConfirm(title: string, message: string): Promise<boolean>;
}

const closed: Shown = { id: 0, isOpen: false, title: '', message: '', variant: 'error' };

/**
 * The page's one message dialog: what to draw, and the two ways to open it.
 * Opening replaces whatever it showed; a confirmation that is replaced never
 * answers, so the flow that asked goes no further. Closing keeps the texts, so
 * the closing panel does not go blank while it fades out.
 */
export function useMessageDialog(): [Omit<MessageDialogProps, 'z'>, MessageDialogs] {
  const [shown, setShown] = useState(closed);
  // Who waits for the shown dialog's answer. Nothing draws it, so it stays out of state.
  const waiting = useRef<{ id: number; answer: (yes: boolean) => void } | null>(null);
  const ids = useRef(0);

  const dialogs = useMemo<MessageDialogs>(() => {
    const open = (variant: Variant, title: string, message: string, answer: (yes: boolean) => void) => {
      const id = ++ids.current;
      waiting.current = { id, answer };
      setShown({ id, isOpen: true, title, message, variant });
    };
    return {
      showAlert: (title, message) => open('error', title, message, () => {}),
      askConfirm: (title, message) =>
        new Promise<boolean>((resolve) => open('confirm', title, message, resolve)),
    };
  }, []);

  // Made again only when the dialog changes: the page's other renders (a download's progress,
  // many times a second) then pass the dialog the same props and leave it alone.
  const props = useMemo(() => {
    const answer = (id: number, yes: boolean) => {
      const current = waiting.current;
      if (current?.id !== id) return;
      waiting.current = null;
      setShown((s) => ({ ...s, isOpen: false }));
      current.answer(yes);
    };
    const { id, isOpen, title, message, variant } = shown;
    return {
      open: isOpen,
      title,
      message,
      variant,
      messageKey: id,
      onConfirm: () => answer(id, true),
      onCancel: variant === 'confirm' ? () => answer(id, false) : undefined,
    };
  }, [shown]);
  return [props, dialogs];
}
