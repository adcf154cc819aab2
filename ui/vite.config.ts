/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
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

export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
  define: {
    __MERIDANE_SERVICE_BASE__: JSON.stringify(serviceBase()),
    __MERIDANE_BETA_ACCESS__: JSON.stringify(betaAccess()),
  },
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
