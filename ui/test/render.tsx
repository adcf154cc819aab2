import { render } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import App from '../src/App';
import { flush } from './fakeNative';

/** Renders the page and lets its start-up answers arrive. */
export async function renderApp({ betaAccess = false } = {}) {
  const user = userEvent.setup();
  const view = render(<App betaAccess={betaAccess} />);
  await flush();
  return { user, ...view };
}
