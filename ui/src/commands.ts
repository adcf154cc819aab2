// One function per native command the page uses, so that the rest of the page
// speaks in calls with named arguments and typed answers and never spells a
// command name. Each rejects with the text to show (see errorText).
import { invoke } from './bridge';

export const getPlatform = () => invoke('get_platform', {});

export const getCurrentVersion = () => invoke('get_current_version', {});

export const cleanupResidualData = () => invoke('cleanup_residual_data', {});

export const getAppStatus = (appId: string) => invoke('get_app_status', { appId });

export const checkUpdates = () => invoke('check_updates', {});

export const installApp = (
  appId: string,
  url: string,
  expectedSha256: string | null,
  version: string | null,
) => invoke('install_app', { appId, url, expectedSha256, version });

export const cancelInstall = (appId: string) => invoke('cancel_install', { appId });

export const launchApp = (appId: string) => invoke('launch_app', { appId });

export const uninstallApp = (appId: string) => invoke('uninstall_app', { appId });

export const nuclearUninstall = () => invoke('nuclear_uninstall', {});

export const updateLauncher = (url: string, expectedSha256: string) =>
  invoke('update_launcher', { url, expectedSha256 });

export const minimizeWindow = () => invoke('window:minimize', {});

export const closeWindow = () => invoke('window:close', {});

export const startWindowDrag = () => invoke('window:start_dragging', {});

/**
 * A rejection handler that writes the failure to the page's log under
 * `label`, for calls whose failure the user is not shown.
 */
export function logFailure(label: string): (e: unknown) => void {
  return (e) => console.error(label, e);
}
