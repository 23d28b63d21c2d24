// The clinic database in Chromium: opens on IndexedDB with all fifteen collections, stores an
// encrypted field in the salted AES-256-CBC form (decrypted here by an independent tool from the
// password alone), reads it back after a reload, reads fields the earlier build stored, lists
// newest first and counts over IndexedDB, and refuses a password under 8 characters.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { buildDbFixture, openDbFixture, routeDbFixture } from './fixtures/db-fixture.mjs';

const DECRYPTOR = fileURLToPath(new URL('../tests/db/decrypt_field.py', import.meta.url));
const PASSWORD = '5e0c3a9d7b1f4e2a8c6d0b9f3a7e1c5d5e0c3a9d7b1f4e2a8c6d0b9f3a7e1c5d';

// What the fixture's bulk insert over two stored keys must give (its patient names are "مريض رقم <i>").
const BULK_CONFLICT = {
  conflicts: [
    { id: 'c1', status: 409, stored: 'مريض رقم 1' },
    { id: 'c2', status: 409, stored: 'مريض رقم 2' },
  ],
  written: ['c3', 'c4'],
  live: 4,
  audited: ['c1', 'c2', 'c3', 'c4'],
};

function check(condition, message) {
  if (!condition) throw new Error(`db e2e: ${message}`);
}

function decryptIndependently(stored) {
  const run = spawnSync('/usr/bin/python3', [DECRYPTOR], { input: `${PASSWORD}\n${stored}\n`, encoding: 'utf8' });
  check(run.status === 0, `decryptor failed: ${run.stderr}`);
  return run.stdout;
}

export default async ({ browser, baseUrl }) => {
  const outDir = await buildDbFixture();
  const context = await browser.newContext();
  try {
    const url = await routeDbFixture(context, baseUrl, outDir);
    const page = await openDbFixture(context, url);

    const stored = await page.evaluate((pw) => window.__morvidDb.openAndStore(pw), PASSWORD);
    check(stored.shared, 'two concurrent opens must share one database');
    check(stored.collections === 15, `expected 15 collections, got ${stored.collections}`);
    check(stored.storagesPresent, 'a collection storage is missing from IndexedDB');
    check(stored.readBack.fullName === 'مريض رقم 1', `read back ${stored.readBack.fullName}`);
    for (const field of ['fullName', 'phone', 'searchTokens']) {
      const text = stored.raw[field];
      const bytes = Buffer.from(text, 'base64');
      check(bytes.toString('base64') === text, `${field} is not standard Base64`);
      check(bytes.subarray(0, 8).toString('latin1') === 'Salted__', `${field} lacks the Salted__ marker`);
    }
    check(decryptIndependently(stored.raw.fullName) === '"مريض رقم 1"', 'fullName does not decrypt to its JSON text');
    check(decryptIndependently(stored.raw.phone) === JSON.stringify(stored.readBack.phone), 'phone mismatch');
    check(decryptIndependently(stored.raw.searchTokens) === '"مريض رقم 1 محمد فاطمه"', 'searchTokens mismatch');
    check(/^\d+:0:e2e-device$/.test(stored.hlc), `hlc ${stored.hlc}`);
    check(stored.audits === 1, `expected one audit row, got ${stored.audits}`);

    await page.evaluate(() => window.__morvidDb.close());
    await page.reload();
    await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
    const reopened = await page.evaluate((pw) => window.__morvidDb.reopenAndRead(pw), PASSWORD);
    check(reopened.fullName === 'مريض رقم 1', `after reload read ${reopened.fullName}`);
    check(reopened.liveAfterDelete === 0, 'a soft-deleted patient is still live');
    await page.evaluate(() => window.__morvidDb.close());

    const listed = await page.evaluate((pw) => window.__morvidDb.listAndCount(pw), PASSWORD);
    check(listed.pagesMatch, 'newest-first pages differ from a full sort');
    check(listed.countBefore === 120 && listed.countAfter === 119, `live counts ${listed.countBefore}, ${listed.countAfter}`);
    check(listed.audits === 121, `expected 121 audit rows, got ${listed.audits}`);
    const clash = await page.evaluate((pw) => window.__morvidDb.bulkConflict(pw), PASSWORD);
    check(JSON.stringify(clash) === JSON.stringify(BULK_CONFLICT), `bulk insert over stored keys: ${JSON.stringify(clash)}`);
    const old = await page.evaluate(() => window.__morvidDb.readsOldFormat());
    check(JSON.stringify(old) === JSON.stringify({ fullName: 'مريض رقم 1', phone: '0944 123 456', chronicConditions: ['سكري', 'ضغط'], notes: '' }), `old format read ${JSON.stringify(old)}`);

    const short = await page.evaluate(() => window.__morvidDb.openError('1234567', 'e2e_short'));
    check(short === 'EN2', `a 7-character password must be refused, got "${short}"`);
    const wrong = await page.evaluate(() => window.__morvidDb.openError('a-different-password', 'morvid_clinic'));
    check(wrong === 'DB1', `a different password must not open the database, got "${wrong}"`);
  } finally {
    await context.close();
  }
};
