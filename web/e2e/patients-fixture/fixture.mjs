// Builds the search fixture page and serves it under <origin>/__patients-fixture/ by request
// interception, so that it shares the origin (a secure context) of the given base URL.
import { mkdtemp, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.map': 'application/json' };

let built = null;

/** Built once per run: the browser tests share one build. */
export function buildSearchFixture() {
  built ??= (async () => {
    const outDir = await mkdtemp(join(tmpdir(), 'morvid-search-fixture-'));
    await build({ configFile: resolve(here, 'vite.config.ts'), build: { outDir } });
    return outDir;
  })();
  return built;
}

export async function openSearchFixture(context, baseUrl, outDir) {
  const origin = new URL(baseUrl).origin;
  await context.route(`${origin}/__patients-fixture/**`, async (route) => {
    const path = new URL(route.request().url()).pathname.replace(/^\/__patients-fixture\//, '');
    const file = resolve(outDir, path);
    if (!file.startsWith(outDir)) return route.fulfill({ status: 404, body: '' });
    try {
      await route.fulfill({
        status: 200,
        body: await readFile(file),
        contentType: TYPES[extname(file)] ?? 'application/octet-stream',
        // Cross-origin isolation lets the benchmark measure the worker's memory.
        headers: { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' },
      });
    } catch {
      await route.fulfill({ status: 404, body: '' });
    }
  });
  const page = await context.newPage();
  await page.goto(`${origin}/__patients-fixture/search-page.html`);
  await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  return page;
}
