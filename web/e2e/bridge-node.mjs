// Starts `morvid-node serve --bridge` for end-to-end tests and hands out the init script that
// connects a page to it. The node keeps its data in a temporary directory of its own.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// MORVID_NODE names the binary; otherwise the build folder of scripts/test is tried.
export function morvidNodePath() {
  const candidates = [
    process.env.MORVID_NODE,
    process.env.MORVID_BUILD_DIR && resolve(process.env.MORVID_BUILD_DIR, 'native/tools/morvid-node'),
    resolve(here, '../../build/native/tools/morvid-node'),
  ].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error('morvid-node not found; set MORVID_NODE (tried ' + candidates.join(', ') + ')');
  return found;
}

// Resolves with { url, token, dataHome, stop() } once the bridge has announced itself. `args` are
// further serve options (test settings of the node); `env` adds to the node's environment.
// `dataHome` keeps the data of an earlier node (it is then left in place at stop); `output` collects
// the lines the node prints after its announcement, `stderr()` what it wrote to standard error
// (its log lines).
export async function startBridgeNode({ timeoutMs = 10000, args = [], env = {}, binary = morvidNodePath(), dataHome: keep } = {}) {
  const dataHome = keep ?? mkdtempSync(join(tmpdir(), 'morvid-bridge-'));
  const child = spawn(binary, ['serve', '--bridge', ...args], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  const output = [];
  child.stderr.on('data', (d) => (stderr += d));
  const lines = createInterface({ input: child.stdout });
  const announced = await new Promise((resolveLine, reject) => {
    const timer = setTimeout(() => reject(new Error('bridge did not announce itself: ' + stderr)), timeoutMs);
    child.once('exit', (code) => reject(new Error('morvid-node exited with ' + code + ': ' + stderr)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolveLine(JSON.parse(line));
      lines.on('line', (more) => output.push(more));
    });
  });
  const stop = async () => {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      const kill = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(kill);
    }
    if (!keep) rmSync(dataHome, { recursive: true, force: true });
  };
  return { url: announced.bridge, token: announced.token, dataHome, child, output, stderr: () => stderr, stop };
}

// The init script with the bridge's address and token filled in, for page.addInitScript.
export function bridgeInitScript({ url, token }) {
  return readFileSync(join(here, 'bridge-init.js'), 'utf8')
    .replace('__MORVID_BRIDGE_URL__', url)
    .replace('__MORVID_BRIDGE_TOKEN__', token);
}

/** A caller of native commands from the page: resolves to { ok } or { error }, never throws. */
export function bridgeCaller(page) {
  return (cmd, args) =>
    page.evaluate(([c, a]) => window.__MORVID__.invoke(c, a).then((ok) => ({ ok }), (error) => ({ error })), [cmd, args]);
}
