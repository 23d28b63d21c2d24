// Build of the search fixture page: the application's search worker and database modules, built
// the way the application build builds them (module worker, the database library's build step).
import { defineConfig } from 'vite';
import { resolve } from 'node:path';
import { databaseCollectionCap } from '../../src/db/build/collectionLimit';

export default defineConfig({
  root: resolve(__dirname),
  base: '/__patients-fixture/',
  logLevel: 'warn',
  plugins: [databaseCollectionCap()],
  worker: { format: 'es' },
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: { input: { 'search-page': resolve(__dirname, 'search-page.html') } },
  },
});
