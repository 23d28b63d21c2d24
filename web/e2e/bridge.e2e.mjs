// A page in Chromium reaches real native commands through morvid-node's test bridge; unknown
// commands and a wrong token are refused.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';

function check(condition, message) {
  if (!condition) throw new Error(message);
}

export default async ({ browser, baseUrl }) => {
  const node = await startBridgeNode();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.goto(baseUrl);

    const kind = await page.evaluate(() => window.__MORVID__?.kind);
    check(kind === 'bridge', 'window.__MORVID__ is not the bridge: ' + kind);

    const id = await page.evaluate(() => window.__MORVID__.invoke('generate_clinic_id_command'));
    check(/^mv-[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){2}$/.test(id), 'unexpected clinic id ' + id);

    const file = join(node.dataHome, 'hash-me.bin');
    const bytes = Buffer.alloc(1048577, 7);
    writeFileSync(file, bytes);
    const digest = await page.evaluate((path) => window.__MORVID__.invoke('sha256_file', { path }), file);
    const expected = createHash('sha256').update(bytes).digest('hex');
    check(digest === expected, 'sha256_file gave ' + digest + ', expected ' + expected);

    const refusal = await page.evaluate(() =>
      window.__MORVID__.invoke('nope').then(
        () => 'resolved',
        (e) => e,
      ),
    );
    check(refusal === 'Command nope not found', 'unknown command answered ' + JSON.stringify(refusal));

    const missing = await page.evaluate(() => window.__MORVID__.invoke('sha256_file', {}).catch((e) => e));
    check(
      missing === 'invalid args `path` for command `sha256_file`: command sha256_file missing required key path',
      'missing argument answered ' + JSON.stringify(missing),
    );

    // A socket with the wrong token never opens.
    const wrong = await page.evaluate(
      (url) =>
        new Promise((resolve) => {
          const socket = new WebSocket(url + '?token=' + '0'.repeat(32));
          socket.onopen = () => resolve('opened');
          socket.onerror = () => resolve('refused');
          setTimeout(() => resolve('timeout'), 5000);
        }),
      node.url,
    );
    check(wrong === 'refused', 'a wrong token was ' + wrong);
  } finally {
    await context.close();
    await node.stop();
  }
};
