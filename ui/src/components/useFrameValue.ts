import { useEffect, useRef, useState } from 'react';

/**
 * A fast-changing value as the page shows it: at most once per animation
 * frame. A change after a quiet spell shows at once; changes that follow
 * within the same frame are held, and the frame shows the last of them. A
 * burst of progress events between two frames then costs the page one update
 * instead of one per event. A change that `mayHold` refuses to hold (a new
 * stage, say) shows at once all the same.
 */
export function useFrameValue<T>(value: T, mayHold: (shown: T, next: T) => boolean = () => true): T {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  const frame = useRef(0);
  latest.current = value;
  const urgent = frame.current !== 0 && !mayHold(shown, value);

  useEffect(() => {
    if (frame.current !== 0) {
      if (urgent) setShown(value);
      return;
    }
    setShown(value);
    const settle = () => {
      frame.current = 0;
      setShown(latest.current);
    };
    frame.current = requestAnimationFrame(settle);
  }, [value, urgent]);

  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    },
    [],
  );
  return frame.current === 0 || urgent ? value : shown;
}
