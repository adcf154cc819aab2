// The bridge goes first: it installs the event entry point that the shell
// calls, and must be in place before the page subscribes to anything.
import './bridge';
import { createRoot } from 'react-dom/client';
import App from './App';
import './index.css';

// No StrictMode: its doubled effects would run the start-up sequence, and
// with it the residual-data sweep, twice in development.
createRoot(document.getElementById('root')!).render(<App />);
