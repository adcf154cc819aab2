/** HTTPS origin of the download service, fixed when the page is built. */
export const SERVICE_BASE: string = __MERIDANE_SERVICE_BASE__;

/** Lifts the coming-soon lock on every app; off unless the build turns it on. */
export const BETA_ACCESS: boolean = __MERIDANE_BETA_ACCESS__;
