import { describe, expect, it } from 'vitest';
import { compareVersions, deriveStatus } from '../src/versions';
import type { AppStatus, RemoteVersions } from '../src/types';

describe('compareVersions', () => {
  it.each([
    ['1.10.0', '1.9.9', 1],
    ['1.9.9', '1.10.0', -1],
    ['1.2', '1.2.0', 0],
    ['2', '1.99', 1],
    ['1.3-beta', '1.0', 0],
    ['1.0.10', '1.0.9', 1],
    ['1..2', '1.0.2', 0],
    ['', '0', 0],
    ['1.0.0.1', '1', 1],
  ])('%s against %s gives %i', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });
});

describe('deriveStatus', () => {
  const at = (version: string | null): Record<string, AppStatus> => ({
    torvane: { installed: true, path: '/Applications/Torvane.app', version },
  });
  const remote = (version?: string): RemoteVersions =>
    version === undefined ? { torvane: null } : { torvane: { version } };

  it.each<[string, Record<string, AppStatus>, RemoteVersions, string]>([
    ['no status at all', {}, remote('1.0'), 'not-installed'],
    ['not installed, manifest has a version', { torvane: { installed: false } }, remote('1.0'), 'not-installed'],
    ['1.2 installed, manifest 1.2.0', at('1.2'), remote('1.2.0'), 'installed'],
    ['1.9.9 installed, manifest 1.10.0', at('1.9.9'), remote('1.10.0'), 'update-available'],
    ['installed newer than the manifest', at('2.0'), remote('1.5'), 'installed'],
    ['installed with an empty version', at(''), remote('1.0'), 'update-available'],
    ['installed with no version', at(null), remote('1.0'), 'update-available'],
    ['no manifest entry', at('1.0'), remote(), 'installed'],
    ['manifest entry with an empty version', at(null), remote(''), 'installed'],
  ])('%s', (_, statuses, manifest, expected) => {
    expect(deriveStatus('torvane', statuses, manifest)).toBe(expected);
  });
});
