// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';

const root = resolve(__dirname, '..');
const outDir = mkdtempSync(join(tmpdir(), 'meridane-page-'));

beforeAll(async () => {
  await build({
    root,
    configFile: join(root, 'vite.config.ts'),
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  });
}, 120_000);

afterAll(() => rmSync(outDir, { recursive: true, force: true }));

describe('page build', () => {
  it('emits exactly the files the shell embeds', () => {
    const top = readdirSync(outDir).sort();
    const assets = readdirSync(join(outDir, 'assets')).sort();
    expect(top).toEqual(['assets', 'favicon.png', 'index.html', 'mark.png']);
    expect(assets).toHaveLength(5);
    expect(assets.filter((f) => /^index-[\w-]+\.js$/.test(f))).toHaveLength(1);
    expect(assets.filter((f) => /^index-[\w-]+\.css$/.test(f))).toHaveLength(1);
    for (const logo of ['launcher', 'torvane', 'quilmet']) {
      expect(assets.filter((f) => new RegExp(`^${logo}-[\\w-]+\\.png$`).test(f))).toHaveLength(1);
    }
  });

  it('loads one module script and one style sheet, with no inline script', () => {
    const html = readFileSync(join(outDir, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/type="module"/);
    expect(scripts[0][1]).toMatch(/src="[^"]*assets\/index-[\w-]+\.js"/);
    expect(scripts[0][2].trim()).toBe('');
    expect(html).toMatch(/<link rel="stylesheet"[^>]*href="[^"]*assets\/index-[\w-]+\.css"/);
    expect(html).toMatch(/<link rel="icon"[^>]*href="[^"]*favicon\.png"/);
    expect(html).not.toMatch(/\son[a-z]+=/i);
  });

  it('carries the first screen, with logos under their built names', () => {
    const html = readFileSync(join(outDir, 'index.html'), 'utf8');
    const root = html.match(/<div id="root">([\s\S]*)<\/div>\s*<\/body>/)?.[1] ?? '';
    expect(root).toContain('Meridane Launcher');
    for (const name of ['Torvane', 'Brisnel', 'Quilmet']) expect(root).toContain(`aria-label="${name}"`);
    const assets = readdirSync(join(outDir, 'assets'));
    const logos = [...root.matchAll(/src="\/assets\/([^"]+\.png)"/g)].map((m) => m[1]);
    expect(logos.length).toBeGreaterThan(0);
    for (const logo of logos) expect(assets).toContain(logo);
  });

  it('bakes the service base into the script', () => {
    const js = readdirSync(join(outDir, 'assets')).find((f) => f.endsWith('.js'))!;
    const text = readFileSync(join(outDir, 'assets', js), 'utf8');
    expect(text).toContain(process.env.MERIDANE_SERVICE_BASE || 'https://localhost:8443');
  });
});
