import type { AppState, AppStatus, RemoteVersions } from './types';

function part(text: string | undefined): number {
  if (text === undefined || text === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
}

/** 1 when a is newer, -1 when b is newer, 0 when they are the same. */
export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const pa = a.split('.');
  const pb = b.split('.');
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = part(pa[i]);
    const y = part(pb[i]);
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}

export function deriveStatus(
  id: string,
  appStatuses: Partial<Record<string, AppStatus>>,
  remoteVersions: RemoteVersions,
): AppState {
  const status = appStatuses[id];
  if (!status || !status.installed) return 'not-installed';
  const latest = remoteVersions[id as keyof RemoteVersions]?.version;
  if (typeof latest === 'string' && latest !== '') {
    // No readable version means whatever is there predates version markers.
    if (!status.version || compareVersions(latest, status.version) === 1) {
      return 'update-available';
    }
  }
  return 'installed';
}
