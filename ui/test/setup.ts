import '@testing-library/jest-dom/vitest';
import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { MotionGlobalConfig } from 'motion/react';

// Animations are not what these tests look at; finishing them at once keeps
// exit animations from holding closed dialogs in the DOM.
MotionGlobalConfig.skipAnimations = true;

const dom = typeof window !== 'undefined';

if (dom && !window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

beforeEach(() => {
  // The page logs every failure; tests assert on these where it matters.
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  if (!dom) return;
  cleanup();
  delete window.webkit;
});
