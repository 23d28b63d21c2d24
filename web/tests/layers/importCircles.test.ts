// The import check of scripts/test (scripts/import-circles.mjs) run on small trees of its own:
// what it must refuse, what its allow-list lets stand, and how it reads the layers.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';

const script = join(__dirname, '../../scripts/import-circles.mjs');
const work = mkdtempSync(join(tmpdir(), 'import-circles-'));
afterAll(() => rmSync(work, { recursive: true, force: true }));

let trees = 0;
function check(files: Record<string, string>, allowed = ''): { ok: boolean; out: string } {
  const root = join(work, String(trees++));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, 'src', path)), { recursive: true });
    writeFileSync(join(root, 'src', path), text);
  }
  writeFileSync(join(root, 'allowed'), allowed);
  const run = spawnSync(process.execPath, [script, '--src', join(root, 'src'), '--allowed', join(root, 'allowed')], {
    encoding: 'utf8',
  });
  return { ok: run.status === 0, out: run.stdout + run.stderr };
}

// a -> b -> a, with a third module c on a second circle through a when it imports a.
const knot = (withC: boolean): Record<string, string> => ({
  'lib/a.ts': `import { b } from './b';\n${withC ? "import { c } from './c';\n" : ''}export const a = () => b;\n`,
  'lib/b.ts': "import type { A } from './types';\nimport { a } from './a';\nexport const b = (x: A) => a;\n",
  'lib/types.ts': 'export type A = number;\n',
  ...(withC ? { 'lib/c.ts': "import { a } from './a';\nexport const c = a;\n" } : {}),
});

describe('import circles', () => {
  it.each([
    {
      name: 'a tree without circles passes',
      files: knot(false),
      allowed: 'lib/a.ts -> lib/b.ts\n',
      ok: true,
      says: ['0 import circle knot(s) not allowed, 1 on the allow-list'],
    },
    {
      name: 'a circle not on the allow-list fails, printed module by module',
      files: knot(false),
      allowed: '# nothing allowed\n',
      ok: false,
      says: ['import circle:\n    lib/a.ts\n    -> lib/b.ts  (imports)\n    -> lib/a.ts  (imports)'],
    },
    {
      name: 'a new circle through an allowed knot fails, and only the new one is printed',
      files: knot(true),
      allowed: 'lib/a.ts -> lib/b.ts\n',
      ok: false,
      says: ['import circle:\n    lib/a.ts\n    -> lib/c.ts  (imports)\n    -> lib/a.ts  (imports)'],
      not: ['-> lib/b.ts'],
    },
    {
      name: 'an allow-list entry that no longer names a circle is reported, not failed',
      files: { 'lib/a.ts': 'export const a = 1;\n', 'lib/b.ts': "import { a } from './a';\nexport const b = a;\n" },
      allowed: '# was a circle\nlib/a.ts -> lib/b.ts\n',
      ok: true,
      says: ['allowed:2: no longer a circle (lib/a.ts does not import lib/b.ts): remove the entry'],
    },
    {
      name: 'a type-only import and a dynamic import close a circle too',
      files: {
        'db/schemas.ts': "import type { Doc } from './types';\nexport const s: Doc[] = [];\n",
        'db/types.ts': "export type Doc = { a: number };\nexport const load = () => import('./schemas');\n",
      },
      allowed: '',
      ok: false,
      says: ['-> db/types.ts  (imports)', '-> db/schemas.ts  (loads)'],
    },
  ])('$name', ({ files, allowed, ok, says, not = [] }) => {
    const run = check(files, allowed);
    expect(run.ok, run.out).toBe(ok);
    for (const text of says) expect(run.out).toContain(text);
    for (const text of not) expect(run.out).not.toContain(text);
  });
});

describe('layers', () => {
  it.each([
    { from: 'lib/hooks.ts', to: 'components/boot/context.ts', ok: false, says: 'lib sits below components' },
    { from: 'db/store.ts', to: 'lib/log.ts', ok: false, says: 'db sits below lib' },
    { from: 'components/layout/Routes.tsx', to: 'pages/Page.tsx', ok: false, says: 'components sits below pages' },
    { from: 'components/Card.tsx', to: 'lib/log.ts', ok: true, says: '0 import(s) against the layer order' },
    { from: 'App.tsx', to: 'pages/Page.tsx', ok: true, says: '0 import(s) against the layer order' },
    { from: 'lib/sync/monitors/reconnect.ts', to: 'lib/sync/replication/engine.ts', ok: false, says: 'the sync parts sits below the sync engine' },
    { from: 'lib/sync/replication/engine.ts', to: 'lib/sync/owner.ts', ok: false, says: "the sync engine sits below the sync's owner and entries" },
    { from: 'lib/sync/hub/failover.ts', to: 'lib/sync/index.ts', ok: false, says: "the sync parts sits below the sync's owner and entries" },
    { from: 'lib/sync/owner.ts', to: 'lib/sync/replication/engine.ts', ok: true, says: '0 import(s) against the layer order' },
    { from: 'lib/sync/replication/engine.ts', to: 'lib/sync/monitors/hubMonitors.ts', ok: true, says: '0 import(s) against the layer order' },
    { from: 'lib/sync/monitors/monitors.test.ts', to: 'lib/sync/owner.ts', ok: true, says: '0 import(s) against the layer order' },
  ])('$from importing $to: $says', ({ from, to, ok, says }) => {
    const up = from.split('/').length - 1;
    const spec = `${up === 0 ? './' : '../'.repeat(up)}${to.replace(/\.tsx?$/, '')}`;
    const run = check({ [from]: `import { x } from '${spec}';\nexport const y = x;\n`, [to]: 'export const x = 1;\n' });
    expect(run.ok, run.out).toBe(ok);
    expect(run.out).toContain(says);
  });
});
