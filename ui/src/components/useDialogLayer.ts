import { useEffect, useRef, type RefObject } from 'react';
import { useIsPresent } from 'motion/react';

interface Layer {
  z: number;
  seq: number;
  panel: RefObject<HTMLElement | null>;
  dismiss: RefObject<() => void>;
}

// Dialogs stack (settings, its own error, the message dialog above both);
// Escape and Tab belong to the topmost one only.
const layers: Layer[] = [];
let seq = 0;

function top(): Layer | undefined {
  let best: Layer | undefined;
  for (const layer of layers) {
    if (!best || layer.z > best.z || (layer.z === best.z && layer.seq > best.seq)) best = layer;
  }
  return best;
}

const FOCUSABLE = 'button:not([disabled]), [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function onKeyDown(e: KeyboardEvent) {
  const layer = top();
  if (!layer) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    layer.dismiss.current();
    return;
  }
  const panel = layer.panel.current;
  if (e.key !== 'Tab' || !panel) return;
  const items = [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (items.length === 0) {
    e.preventDefault();
    panel.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (e.shiftKey && (active === first || !panel.contains(active))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || !panel.contains(active))) {
    e.preventDefault();
    first.focus();
  }
}

/**
 * Makes a mounted dialog modal for the keyboard: it takes focus, keeps Tab
 * inside, treats Escape as a click on its backdrop, and gives focus back when
 * it starts to leave.
 */
export function useDialogLayer(
  panel: RefObject<HTMLElement | null>,
  initialFocus: RefObject<HTMLElement | null>,
  onDismiss: () => void,
  z: number,
) {
  const present = useIsPresent();
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  useEffect(() => {
    if (!present) return;
    const previous = document.activeElement as HTMLElement | null;
    const layer: Layer = { z, seq: ++seq, panel, dismiss };
    if (layers.length === 0) document.addEventListener('keydown', onKeyDown);
    layers.push(layer);
    (initialFocus.current ?? panel.current)?.focus();
    return () => {
      layers.splice(layers.indexOf(layer), 1);
      if (layers.length === 0) document.removeEventListener('keydown', onKeyDown);
      const panelEl = panel.current;
      if (previous?.isConnected && (!panelEl || panelEl.contains(document.activeElement) || document.activeElement === document.body)) {
        previous.focus();
      }
    };
  }, [present, z, panel, initialFocus]);
}
