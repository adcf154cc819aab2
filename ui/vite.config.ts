/// <reference types="vitest/config" />
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { build, defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The native side checks download URLs by a plain prefix match against the
// same base, so a stray trailing slash here would make every install fail.
function serviceBase(): string {
  const raw = process.env.MERIDANE_SERVICE_BASE?.trim() || 'https://localhost:8443';
  if (!/^https?:\/\/[^/\s]+$/.test(raw)) {
    throw new Error(
      `MERIDANE_SERVICE_BASE must be an origin without a path or trailing slash, got "${raw}"`,
    );
  }
  return raw;
}

function betaAccess(): boolean {
  const raw = (process.env.MERIDANE_BETA_ACCESS ?? '').trim().toLowerCase();
  return raw === 'on' || raw === '1' || raw === 'true';
}

const defines = {
  __MERIDANE_SERVICE_BASE__: JSON.stringify(serviceBase()),
  __MERIDANE_BETA_ACCESS__: JSON.stringify(betaAccess()),
};

// index.html carries the first screen as the page shows it before any native
// answer: the web view parses and styles it while the script is still on its
// way, and React then hydrates those nodes instead of building them, which
// brings the window's first frame forward. The markup comes from a server-side
// build of the same components with the same settings, so logo URLs carry the
// same hashed names as the page's own.
function prerenderFirstScreen(): Plugin {
  let root = '';
  return {
    name: 'meridane-prerender-first-screen',
    apply: 'build',
    configResolved(config) {
      root = config.root;
    },
    transformIndexHtml: {
      order: 'post',
      async handler(html) {
        const out = await build({
          configFile: false,
          root,
          base: '/',
          logLevel: 'silent',
          define: defines,
          plugins: [react()],
          build: {
            ssr: 'src/prerender.tsx',
            write: false,
            assetsInlineLimit: 0,
            rolldownOptions: { output: { codeSplitting: false } },
          },
        });
        const chunks = (Array.isArray(out) ? out : [out]).flatMap((o) =>
          'output' in o ? o.output : [],
        );
        const entry = chunks.find((c) => c.type === 'chunk' && c.isEntry);
        if (!entry || entry.type !== 'chunk') throw new Error('prerender: no entry chunk');
        // Beside node_modules, so that the bundle's bare imports resolve.
        const dir = join(root, 'node_modules', '.meridane-prerender');
        mkdirSync(dir, { recursive: true });
        const file = join(dir, `first-screen-${process.pid}-${Date.now()}.mjs`);
        writeFileSync(file, entry.code);
        try {
          const mod = (await import(pathToFileURL(file).href)) as {
            renderFirstScreen(): string;
          };
          const markup = mod.renderFirstScreen();
          const slot = '<div id="root"></div>';
          if (!html.includes(slot)) throw new Error('prerender: no empty root in index.html');
          return html.replace(slot, () => `<div id="root">${markup}</div>`);
        } finally {
          rmSync(file, { force: true });
        }
      },
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss(), prerenderFirstScreen()],
  define: defines,
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    // Logos stay files of their own under assets/, as the shell's table of
    // embedded files lists them.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        // One script file: the shell hashes exactly one module for the CSP.
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./test/setup.ts'],
    include: ['test/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
