export type AppId = 'torvane' | 'brisnel' | 'quilmet';

/** Key of the launcher's own manifest entry and progress events. */
export const LAUNCHER = 'launcher';
export type OperationKey = AppId | typeof LAUNCHER;

export interface AppStatus {
  installed: boolean;
  path?: string | null;
  version?: string | null;
}

export interface RemoteVersionInfo {
  version: string;
  release_date?: string | null;
  critical?: boolean | null;
  message?: string | null;
  download_url?: string | null;
  windows_download_url?: string | null;
  windows_version?: string | null;
  windows_message?: string | null;
  sha256_mac?: string | null;
  sha256_windows?: string | null;
  update_url?: string | null;
  windows_update_url?: string | null;
  sha256_update_mac?: string | null;
  sha256_update_windows?: string | null;
}

export type RemoteVersions = Partial<Record<OperationKey, RemoteVersionInfo | null>>;

export interface ProgressEvent {
  app_id: string;
  status: string;
  progress: number;
}

/** One check of run_diagnostics; the answer holds every check, in order. */
export interface DiagnosticStep {
  step: string;
  success: boolean;
  detail: string;
}

export type AppState = 'not-installed' | 'installed' | 'update-available';

export interface Operation {
  stage: string;
  progress: number;
  /** Started by this page, which hears how it ends: only such an install can be stopped. */
  ours?: boolean;
}
