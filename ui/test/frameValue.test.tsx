import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { useFrameValue } from '../src/components/useFrameValue';

// Frames run only when the test says so.
function manualFrames() {
  const pending = new Map<number, FrameRequestCallback>();
  let next = 1;
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
    pending.set(next, cb);
    return next++;
  });
  vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((id) => void pending.delete(id));
  return {
    pending: () => pending.size,
    run() {
      const due = [...pending.values()];
      pending.clear();
      act(() => due.forEach((cb) => cb(performance.now())));
    },
  };
}

describe('useFrameValue', () => {
  it('shows a change at once, holds the rest of its frame, and shows the last of them when the frame comes', () => {
    const frames = manualFrames();
    const { result, rerender } = renderHook(({ v }) => useFrameValue(v), { initialProps: { v: 0 } });
    expect(result.current).toBe(0);
    frames.run();

    rerender({ v: 10 });
    expect(result.current).toBe(10);
    for (const v of [11, 12, 13]) rerender({ v });
    expect(result.current).toBe(10);

    frames.run();
    expect(result.current).toBe(13);
    // A quiet frame leaves nothing scheduled, and the next change shows at once again.
    frames.run();
    expect(frames.pending()).toBe(0);
    rerender({ v: 14 });
    expect(result.current).toBe(14);
  });

  it('shows at once, whole, a change it may not hold: a new stage never waits with a stale percentage', () => {
    const frames = manualFrames();
    const sameStage = (a: { stage: string }, b: { stage: string }) => a.stage === b.stage;
    const { result, rerender } = renderHook(({ v }) => useFrameValue(v, sameStage), {
      initialProps: { v: { stage: 'Téléchargement...', progress: 10 } },
    });
    rerender({ v: { stage: 'Téléchargement...', progress: 20 } });
    expect(result.current.progress).toBe(10);
    const restarting = { stage: "L'application va redémarrer...", progress: 100 };
    rerender({ v: restarting });
    expect(result.current).toBe(restarting);
    frames.run();
    expect(result.current).toBe(restarting);
  });

  it('cancels its frame when the panel goes away', () => {
    const frames = manualFrames();
    const { rerender, unmount } = renderHook(({ v }) => useFrameValue(v), { initialProps: { v: 1 } });
    rerender({ v: 2 });
    unmount();
    expect(frames.pending()).toBe(0);
  });
});
