/** Light behind the glass: two slow-pulsing glows, a still one, and a faded grid. */
export default function Background() {
  return (
    <div className="pointer-events-none absolute inset-0 overflow-hidden" aria-hidden>
      <div className="absolute top-[-20%] left-[-10%] h-[800px] w-[800px] rounded-full bg-primary/30 opacity-30 blur-[100px] motion-safe:animate-pulse-slow" />
      <div className="absolute right-[-10%] bottom-[-20%] h-[800px] w-[800px] rounded-full bg-secondary/30 opacity-30 blur-[100px] motion-safe:animate-pulse-slow" />
      <div className="absolute top-[40%] left-1/2 h-[600px] w-[600px] -translate-x-1/2 -translate-y-1/2 rounded-full bg-accent/15 blur-[80px]" />
      <div className="grid-lines absolute inset-0" />
    </div>
  );
}
