import { memo } from 'react';

/** Light behind the glass: two slow-pulsing glows, a still one, and a faded grid. */
function Background() {
  return (
    <div className="pointer-events-none absolute inset-0 overflow-hidden" aria-hidden>
      {/* Each glow's box reaches as far as its light does: the disc's box plus 300 px (240 px) all round. */}
      <div className="glow-primary glow-pulse absolute top-[calc(-20%-300px)] left-[calc(-10%-300px)] h-[1400px] w-[1400px] opacity-30" />
      <div className="glow-secondary glow-pulse absolute right-[calc(-10%-300px)] bottom-[calc(-20%-300px)] h-[1400px] w-[1400px] opacity-30" />
      <div className="glow-accent absolute top-[40%] left-1/2 h-[1080px] w-[1080px] -translate-x-1/2 -translate-y-1/2" />
      <div className="grid-lines absolute inset-0" />
    </div>
  );
}

export default memo(Background);
