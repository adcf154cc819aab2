/// <reference types="vite/client" />

declare const __MERIDANE_SERVICE_BASE__: string;
declare const __MERIDANE_BETA_ACCESS__: boolean;
