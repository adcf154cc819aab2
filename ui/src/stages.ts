// Stage words of "install-progress" that the page acts on rather than only
// shows. The native side writes them; tests/page_contract_test.cpp fails when
// the two drift apart, which no page test alone could notice.

/** The stage of a download, during which an install can still be stopped without harm. */
export const CANCELLABLE_STAGE = 'Téléchargement...';

/** The small files an update by patch set reads before its download: stoppable too. */
export const PREPARING_STAGE = 'Préparation...';

/** Whether the page offers to stop the operation at this stage. */
export const isCancellableStage = (stage?: string) =>
  stage === CANCELLABLE_STAGE || stage === PREPARING_STAGE;

/** The last event of an install: the app is in place. */
export const COMPLETED_STAGE = 'completed';

/** The last event of the launcher's update: it quits and its script restarts it. */
export const RESTARTING_STAGE = 'restarting';
