import { memo } from 'react';
import { Settings } from 'lucide-react';
import launcherLogo from '../assets/launcher.png';

interface Props {
  onOpenSettings: () => void;
}

function Header({ onOpenSettings }: Props) {
  return (
    <header className="mx-auto mb-16 flex max-w-6xl items-center justify-between gap-6">
      <div className="flex min-w-0 items-center gap-6">
        <div className="group flex h-16 w-16 shrink-0 items-center justify-center rounded-2xl border border-white/20 bg-gradient-to-br from-white/10 to-white/5 p-2 shadow-[0_0_30px_rgba(139,92,246,0.3)] gpu:backdrop-blur-xl">
          <img
            src={launcherLogo}
            alt="Meridane Launcher"
            draggable={false}
            className="h-full w-full object-contain transition-transform duration-500 group-hover:scale-105"
          />
        </div>
        <div className="min-w-0">
          <h1 className="text-4xl font-extrabold tracking-tight text-white">Meridane Launcher</h1>
          <div className="mt-1 flex items-center gap-2">
            <span className="h-px w-8 bg-white/20" aria-hidden />
            <span className="text-sm font-bold tracking-widest text-indigo-300/80 uppercase">Suite Créative</span>
          </div>
        </div>
      </div>
      <button
        type="button"
        aria-label="Paramètres"
        onClick={onOpenSettings}
        className="group shrink-0 rounded-xl border border-white/10 bg-white/5 p-3 gpu:backdrop-blur-sm transition-all hover:scale-105 hover:border-primary/30 hover:bg-white/10 hover:shadow-lg hover:shadow-primary/20 active:scale-95"
      >
        <Settings size={24} className="text-white/60 transition-colors group-hover:text-white" aria-hidden />
      </button>
    </header>
  );
}

export default memo(Header);
