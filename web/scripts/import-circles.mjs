// The import graph of web/src read by dpdm (type imports, re-exports and dynamic imports all
// count: a circle is a circle for the reader even when the bundler can order it), then two checks:
//
// - No import circle. Every import that lies on a circle must lie on a circle written in
//   import-circles.allowed (that file says which knots may still stand, and why); each circle
//   found otherwise is printed module by module and fails the run. Circles are checked by their
//   imports, not by the paths a walk happens to find first, so what passes does not depend on the
//   order in which files are read.
// - Layers that point one way: db below lib (with hooks, i18n and workers beside it), lib below
//   components, components below pages, the app's shell on top; inside lib/sync, its parts below
//   the engine, the engine below the owner of the sync's life and the entries (SYNC_FLOORS). An
//   import against that order fails.
//
//   node scripts/import-circles.mjs          the checks (exit 1 on a finding)
//   node scripts/import-circles.mjs --list   every circle standing now, in the allow-list's form
//   --src DIR, --allowed FILE                another tree and allow-list (the checker's own tests)
import { readFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseDependencyTree } from 'dpdm';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 && process.argv[at + 1] ? resolve(process.argv[at + 1]) : fallback;
};
const srcDir = option('--src', join(web, 'src'));
const allowFile = option('--allowed', join(web, 'scripts', 'import-circles.allowed'));

// The layer of a module (path under src/) and the layers it may not import.
const LAYERS = [
  { name: 'db', match: (m) => m.startsWith('db/') },
  { name: 'lib', match: (m) => /^(lib|hooks|i18n|workers)\//.test(m) },
  { name: 'components', match: (m) => m.startsWith('components/') },
  { name: 'pages', match: (m) => m.startsWith('pages/') },
  { name: 'the app', match: () => true },
];
const layerOf = (m) => LAYERS.findIndex((l) => l.match(m));

// The floors of LAN sync (lib/sync), lowest first: the parts (monitors, failover, back-fill,
// convergence, hydration, the roster, the rules and stores, and life.ts, through which they ask the
// owner of the sync's life), then the engine, then the owner and the entries. A part that imported
// the engine, or the engine its owner, would close the knot again. Tests stand outside the floors.
const SYNC_FLOORS = [
  { name: 'the sync parts', match: () => true },
  { name: 'the sync engine', match: (m) => /^lib\/sync\/replication\/(engine|handlers|firstSync)\.ts$/.test(m) },
  { name: "the sync's owner and entries", match: (m) => /^lib\/sync\/(index|runtime|resume|owner)\.ts$/.test(m) },
];
const syncFloorOf = (m) => {
  if (!m.startsWith('lib/sync/') || /\.test\.tsx?$/.test(m)) return -1;
  return SYNC_FLOORS.findLastIndex((f) => f.match(m));
};

const KIND = { StaticImport: 'imports', StaticExport: 're-exports', DynamicImport: 'loads', CommonJS: 'requires' };

async function importGraph() {
  // Paths relative to the tree's folder: "lib/sync/engine.ts".
  const tree = await parseDependencyTree(['**/*.ts', '**/*.tsx'], {
    cwd: srcDir,
    context: srcDir,
    transform: false,
    onProgress: () => {},
  });
  const inTree = (id) => id && !id.startsWith('..') && !id.startsWith('/') && !id.includes('node_modules');
  /** module -> Map(imported module -> kinds) */
  const graph = new Map();
  for (const [issuer, deps] of Object.entries(tree)) {
    if (!inTree(issuer)) continue;
    const out = new Map();
    for (const d of deps ?? []) {
      if (!inTree(d.id)) continue;
      out.set(d.id, [...(out.get(d.id) ?? []), KIND[d.kind] ?? d.kind]);
    }
    graph.set(issuer, out);
  }
  return graph;
}

// The knots of the graph (strongly connected parts with an import inside), Tarjan's walk.
function knots(graph) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v)?.keys() ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const part = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      part.push(w);
    } while (w !== v);
    if (part.length > 1 || graph.get(v)?.has(v)) found.push(new Set(part));
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found;
}

// The shortest way from one module back to another inside a knot.
function shortestPath(graph, knot, from, to) {
  const before = new Map([[from, null]]);
  const queue = [from];
  while (queue.length > 0) {
    const v = queue.shift();
    if (v === to) break;
    for (const w of graph.get(v)?.keys() ?? []) {
      if (knot.has(w) && !before.has(w)) {
        before.set(w, v);
        queue.push(w);
      }
    }
  }
  const path = [];
  for (let v = to; v !== null; v = before.get(v)) path.unshift(v);
  return path;
}

const edgeKey = (a, b) => `${a}\n${b}`;
const edgesOf = (circle) => circle.map((m, i) => [m, circle[(i + 1) % circle.length]]);

// The same circle read from any of its modules: written from its first module in sort order.
function normal(circle) {
  const start = circle.indexOf([...circle].sort()[0]);
  return [...circle.slice(start), ...circle.slice(0, start)];
}

// A circle through every import that lies on one: each import not yet on a circle printed gets
// the shortest circle through it.
function circlesOf(graph, knot, skip = new Set()) {
  const explained = new Set(skip);
  const circles = [];
  for (const a of [...knot].sort()) {
    for (const b of [...graph.get(a).keys()].sort()) {
      if (!knot.has(b) || explained.has(edgeKey(a, b))) continue;
      const circle = normal([a, ...shortestPath(graph, knot, b, a).slice(0, -1)]);
      for (const [x, y] of edgesOf(circle)) explained.add(edgeKey(x, y));
      circles.push(circle);
    }
  }
  return circles;
}

function readAllowed() {
  let text = '';
  try {
    text = readFileSync(allowFile, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .map((line, i) => ({ line: i + 1, text: line.replace(/#.*/, '').trim() }))
    .filter((l) => l.text !== '')
    .map((l) => ({ line: l.line, circle: l.text.split(/\s*->\s*/) }));
}

function show(graph, circle) {
  const lines = [`    ${circle[0]}`];
  for (const [a, b] of edgesOf(circle)) lines.push(`    -> ${b}  (${graph.get(a)?.get(b)?.join(', ') ?? 'no import'})`);
  return lines.join('\n');
}

const graph = await importGraph();
const found = knots(graph);

if (process.argv.includes('--list')) {
  for (const knot of found) {
    for (const circle of circlesOf(graph, knot)) console.log(circle.join(' -> '));
  }
  process.exit(0);
}

let failed = false;
const allowedEdges = new Set();
for (const entry of readAllowed()) {
  const missing = edgesOf(entry.circle).filter(([a, b]) => !graph.get(a)?.has(b));
  if (missing.length > 0) {
    const [a, b] = missing[0];
    console.log(`${basename(allowFile)}:${entry.line}: no longer a circle (${a} does not import ${b}): remove the entry`);
    continue;
  }
  for (const [a, b] of edgesOf(entry.circle)) allowedEdges.add(edgeKey(a, b));
}

let allowedCount = 0;
for (const knot of found) {
  const inside = [...knot].flatMap((a) => [...graph.get(a).keys()].filter((b) => knot.has(b)).map((b) => edgeKey(a, b)));
  const open = inside.filter((e) => !allowedEdges.has(e));
  if (open.length === 0) {
    allowedCount += 1;
    continue;
  }
  failed = true;
  const explainedByAllowList = new Set(inside.filter((e) => allowedEdges.has(e)));
  for (const circle of circlesOf(graph, knot, explainedByAllowList)) {
    console.log(`import circle:\n${show(graph, circle)}`);
  }
}

const layerBreaches = [];
for (const [a, out] of graph) {
  for (const [b, kinds] of out) {
    if (layerOf(b) > layerOf(a)) layerBreaches.push({ a, b, kinds, above: LAYERS[layerOf(b)].name, below: LAYERS[layerOf(a)].name });
    else if (syncFloorOf(a) >= 0 && syncFloorOf(b) > syncFloorOf(a)) {
      layerBreaches.push({ a, b, kinds, above: SYNC_FLOORS[syncFloorOf(b)].name, below: SYNC_FLOORS[syncFloorOf(a)].name });
    }
  }
}
for (const { a, b, kinds, above, below } of layerBreaches) {
  failed = true;
  console.log(`layer order: ${a} ${kinds.join(', ')} ${b} (${below} sits below ${above})`);
}

const summary = `${graph.size} modules; ${found.length - allowedCount} import circle knot(s) not allowed, ${allowedCount} on the allow-list; ${layerBreaches.length} import(s) against the layer order`;
console.log(failed ? `import check FAILED: ${summary}` : `import check: ${summary}`);
process.exit(failed ? 1 : 0);
