import { useEffect, useRef, useState } from 'react';

/**
 * A fast-changing value as the page shows it: at most once per animation
 * frame. A change after a quiet spell shows at once; changes that follow
 * within the same frame are held, and the frame shows the last of them. A
 * burst of progress events between two frames then costs the page one update
 * instead of one per event.
 */
export function useFrameValue<T>(value: T): T {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  const frame = useRef(0);
  latest.current = value;

  useEffect(() => {
    if (frame.current !== 0) return;
    setShown(value);
    const settle = () => {
      frame.current = 0;
      setShown(latest.current);
    };
    frame.current = requestAnimationFrame(settle);
  }, [value]);

  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    },
    [],
  );
  return frame.current === 0 ? value : shown;
}
