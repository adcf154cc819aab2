import type { ReactNode } from 'react';

export default function CardGrid({ children }: { children: ReactNode }) {
  return <div className="mx-auto grid max-w-6xl grid-cols-1 gap-8 px-4 md:grid-cols-2">{children}</div>;
}
