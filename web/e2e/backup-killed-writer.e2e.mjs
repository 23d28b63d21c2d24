// A backup whose page dies part-way leaves no backup file and no catalog entry. On a clinic created
// through the UI with morvid-node's test bridge, "Backup Now" starts a backup; the page's writes
// to the temporary file after its header are held (so the kill always lands at the same point),
// and once the header is on disk the page's renderer is crashed. The folder then holds only
// "<name>.tmp" with the header alone, and the backup catalog has no entry.
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import { waitFor } from './sync-fixture.mjs';
import { createClinic } from './update-site.mjs';

// Runs after the bridge's own init script: the first write to a backup's temporary file (the
// header) goes through, every later one never returns, as if the process had ended before it.
function holdWritesAfterTheHeader() {
  const bridge = window.__MORVID__;
  const invoke = bridge.invoke.bind(bridge);
  const invokeWithBytes = bridge.invokeWithBytes?.bind(bridge);
  const temporary = new Set();
  window.__backupWrites = { passed: 0, held: 0 };
  const gate = (cmd, args, send) => {
    if (cmd !== 'plugin:fs|write' || !temporary.has(args?.rid)) return send();
    if (window.__backupWrites.passed > 0) {
      window.__backupWrites.held += 1;
      return new Promise(() => undefined);
    }
    window.__backupWrites.passed += 1;
    return send();
  };
  bridge.invoke = async (cmd, args) => {
    const out = await gate(cmd, args, () => invoke(cmd, args));
    if (cmd === 'plugin:fs|open' && String(args?.path ?? '').endsWith('.morvid.tmp')) temporary.add(out);
    return out;
  };
  if (invokeWithBytes) bridge.invokeWithBytes = (cmd, args, data) => gate(cmd, args, () => invokeWithBytes(cmd, args, data));
}

export default async ({ browser, baseUrl }) => {
  const home = mkdtempSync(join(tmpdir(), 'morvid-killed-writer-'));
  const node = await startBridgeNode({ env: { HOME: home } });
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.addInitScript(holdWritesAfterTheHeader);
    await page.addInitScript(() => {
      localStorage.setItem('morvid_onboarding_completed', 'true');
      localStorage.setItem('morvid-language', 'en');
      // No automatic backup on opening the section: the one started below is the only writer.
      localStorage.setItem('morvid_auto_backup_last', String(Date.now()));
    });
    await createClinic(page, baseUrl);
    await page.evaluate(() => {
      history.pushState({}, '', '/settings?tab=backup');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByTestId('backup-section').waitFor();
    await page.getByTestId('backup-now').click();

    const folder = join(home, 'Documents', 'Morvid', 'backups');
    const names = () => {
      try {
        return readdirSync(folder);
      } catch {
        return [];
      }
    };
    // The header is on disk once the writer has gone on to its first frame (held in the page).
    await waitFor('the header written and the first frame held', async () => (await page.evaluate(() => window.__backupWrites.held)) > 0 && names().length === 1, Boolean, 30_000);
    const [name] = names();
    assert.match(name, /^morvid-backup-\d{4}-\d{2}-\d{2}-\d{6}\.morvid\.tmp$/);
    const headerLength = 9 + readFileSync(join(folder, name)).readUInt32BE(5);
    await waitFor('the header flushed to the file', () => statSync(join(folder, name)).size === headerLength, Boolean, 30_000);

    const crashed = new Promise((resolve) => page.once('crash', resolve));
    const cdp = await context.newCDPSession(page);
    cdp.send('Page.crash').catch(() => undefined);
    await Promise.race([crashed, new Promise((_, reject) => setTimeout(() => reject(new Error('the page did not crash')), 15_000))]);

    // What the dead writer left: only the temporary name, holding the header and nothing else.
    assert.deepEqual(names(), [name], 'only the temporary file');
    const bytes = readFileSync(join(folder, name));
    assert.equal(bytes.length, headerLength, 'the header alone');
    assert.equal(bytes.subarray(0, 5).toString('latin1'), 'MRVD\x02');
    const header = JSON.parse(bytes.subarray(9).toString('utf8'));
    assert.ok(header.framesPerCollection.some((e) => e.frameCount > 0), 'a header that announced frames');

    // The catalog of the same profile, read from a page of the same origin that does not start the app.
    const reader = await context.newPage();
    await reader.goto(`${baseUrl}/favicon.ico`);
    const entries = await reader.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const open = indexedDB.open('morvid-backup-catalog');
          open.onerror = () => reject(String(open.error));
          open.onsuccess = () => {
            const idb = open.result;
            if (!idb.objectStoreNames.contains('entries')) {
              idb.close();
              resolve([]);
              return;
            }
            const all = idb.transaction('entries', 'readonly').objectStore('entries').getAll();
            all.onerror = () => reject(String(all.error));
            all.onsuccess = () => {
              idb.close();
              resolve(all.result);
            };
          };
        }),
    );
    assert.deepEqual(entries, [], 'no catalog entry');
  } finally {
    await context.close().catch(() => undefined);
    await node.stop();
    rmSync(home, { recursive: true, force: true });
  }
};
