// The bridge goes first: it installs the event entry point that the shell
// calls, and must be in place before the page subscribes to anything.
import './bridge';
import { createRoot, hydrateRoot } from 'react-dom/client';
import App from './App';
import './index.css';

// No StrictMode: its doubled effects would run the start-up sequence, and
// with it the residual-data sweep, twice in development.
const root = document.getElementById('root')!;
// A built page carries its first screen already (the dev server's does not):
// React takes over that markup instead of building it again.
if (root.firstElementChild) hydrateRoot(root, <App />);
else createRoot(root).render(<App />);
