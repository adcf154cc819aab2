/** Whole percent with halves rounded up, as both progress displays show it. */
export function percentLabel(progress: number): string {
  return `${Math.round(progress)}%`;
}

/** The bar itself follows the exact value, kept inside its track. */
export function barWidth(progress: number): string {
  return `${Math.min(100, Math.max(0, progress))}%`;
}
