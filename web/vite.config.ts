/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { availableParallelism } from 'node:os';
import { resolve } from 'node:path';
import { databaseCollectionCap, databaseCollectionCapEsbuild } from './src/db/build/collectionLimit';

// The built UI is compiled into the native program; both pages are entries of one build.
export default defineConfig({
  plugins: [react(), tailwindcss(), databaseCollectionCap()],
  optimizeDeps: { esbuildOptions: { plugins: [databaseCollectionCapEsbuild] } },
  base: '/',
  // Workers are module workers, with imports of their own.
  worker: { format: 'es' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The pages run under a CSP without inline scripts: keep module preload as a file, not inline.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(__dirname, 'index.html'),
        'installer-progress': resolve(__dirname, 'installer-progress.html'),
      },
    },
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'node',
    // The database library is transformed (not loaded natively) so that its collection cap is raised.
    server: { deps: { inline: ['rxdb'] } },
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx', 'src/**/*.test.ts', 'src/**/*.test.tsx'],
    // Encrypted-database tests are CPU bound; a loaded 2-core CI machine needs more than the default 5 s.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // One test file per processor. Vitest's own default keeps one processor for itself, which on a
    // 2-core CI machine leaves a single worker; its main process needs little while files run.
    maxWorkers: availableParallelism(),
    // A test that fails once is tried once more, so that one rare timing fault on a loaded CI
    // machine does not hold back everyone's work; scripts/test lists every such test at the end of
    // its run with the first failure's message.
    retry: 1,
  },
});
