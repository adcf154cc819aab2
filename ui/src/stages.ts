// Stage words of "install-progress" that the page acts on rather than only
// shows. The native side writes them; tests/page_contract_test.cpp fails when
// the two drift apart, which no page test alone could notice.

/** The only stage during which an install can still be stopped without harm. */
export const CANCELLABLE_STAGE = 'Téléchargement...';

/** The last event of an install: the app is in place. */
export const COMPLETED_STAGE = 'completed';

/** The last event of the launcher's update: it quits and its script restarts it. */
export const RESTARTING_STAGE = 'restarting';
