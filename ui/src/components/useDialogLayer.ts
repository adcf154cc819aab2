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

// Engines disagree on what a key is called: WebKitGTK reports Shift+Tab with the key
// "Unidentified", and only its code and key code say Tab. Any one of the three will do.
export function isTabKey(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;
}

function isEscapeKey(e: KeyboardEvent): boolean {
  return e.key === 'Escape' || e.code === 'Escape' || e.keyCode === 27;
}

function onKeyDown(e: KeyboardEvent) {
  const layer = top();
  if (!layer) return;
  if (isEscapeKey(e)) {
    e.preventDefault();
    layer.dismiss.current();
    return;
  }
  const panel = layer.panel.current;
  if (!isTabKey(e) || !panel) return;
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
 * Where focus goes back to when a dialog leaves: the control that had it when the dialog
 * opened; if that control has been replaced meanwhile (an app card whose action changed with
 * its state), the first control of the region marked `data-focus-return` that held it.
 */
function returnTarget(previous: HTMLElement | null, home: HTMLElement | null): HTMLElement | null {
  if (previous?.isConnected && previous !== document.body) return previous;
  if (!home?.isConnected) return null;
  return home.querySelector<HTMLElement>(FOCUSABLE) ?? null;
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
    const home = previous?.closest<HTMLElement>('[data-focus-return]') ?? null;
    const layer: Layer = { z, seq: ++seq, panel, dismiss };
    if (layers.length === 0) document.addEventListener('keydown', onKeyDown);
    layers.push(layer);
    (initialFocus.current ?? panel.current)?.focus();
    return () => {
      layers.splice(layers.indexOf(layer), 1);
      if (layers.length === 0) document.removeEventListener('keydown', onKeyDown);
      const panelEl = panel.current;
      const active = document.activeElement;
      if (!panelEl || panelEl.contains(active) || !active || active === document.body) {
        returnTarget(previous, home)?.focus();
      }
    };
  }, [present, z, panel, initialFocus]);
}
