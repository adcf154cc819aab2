/** Whole percent with halves rounded up, as both progress displays show it. */
export function percentLabel(progress: number): string {
  return `${Math.round(progress)}%`;
}

/**
 * The bar itself follows the exact value, kept inside its track. It is drawn
 * full width and scaled from its left edge, so that moving it is the
 * compositor's work: no layout, no repaint of the card.
 */
export function barTransform(progress: number): string {
  return `scaleX(${Math.min(100, Math.max(0, progress)) / 100})`;
}
