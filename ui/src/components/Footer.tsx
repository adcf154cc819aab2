import { memo } from 'react';
interface Props {
  currentVersion: string | null;
}

function Footer({ currentVersion }: Props) {
  return (
    <footer className="pointer-events-none fixed inset-x-0 bottom-6 z-10 text-center text-[10px] font-bold tracking-[0.3em] text-white/10 uppercase">
      Meridane Creative Suite • v{currentVersion ?? '...'}
    </footer>
  );
}

export default memo(Footer);
