import { renderToString } from 'react-dom/server';
import App from './App';

/**
 * The first screen as the page shows it before any native answer has come
 * in. Written into index.html at build time, so the window has something to
 * paint while the script is still loading; main.tsx then hydrates it.
 */
export function renderFirstScreen(): string {
  return renderToString(<App />);
}
