// The patient search in Chromium: the application's module worker built from an encrypted
// IndexedDB database through the index source, with the search cases of the screens (Arabic
// folding, prefixes, every word required, phone endings, years of birth), the fuzzy duplicate
// candidates, a deleted patient leaving the results and coming back when recovered, and the
// serialised index loading into a fresh worker.
import { buildSearchFixture, openSearchFixture } from './patients-fixture/fixture.mjs';

const PASSWORD = '3c9a7e1f5b2d8c4a6e0f9b3d7a1c5e8f3c9a7e1f5b2d8c4a6e0f9b3d7a1c5e8f';

function check(condition, message) {
  if (!condition) throw new Error(`patients-search e2e: ${message}`);
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function patient(id, fullName, fatherName, phone, yearOfBirth, clinicFileNumber = '') {
  return { id, fullName, fatherName, phone, yearOfBirth, clinicFileNumber };
}

const PATIENTS = [
  patient('ahmad', 'أحمد الخطيب', 'محمود', '0944123456', 1985, 'F-100'),
  patient('asma', 'أسماء', 'خالد', '0933998877', 1990),
  patient('fatima', 'فاطمة الزهراء', 'علي', '0955120085', 2001),
  patient('muhammad', 'مُحَمَّد', 'يوسف', '0988000011', 1985),
];

// [typed query, expected type, expected ids (sorted)]
const CASES = [
  ['احمد', 'name', ['ahmad']],
  ['أحمد', 'name', ['ahmad']],
  ['أَحْمَد', 'name', ['ahmad']],
  ['إحمد', 'name', ['ahmad']],
  ['فاطمه', 'name', ['fatima']],
  ['فاط', 'name', ['fatima']],
  ['محمد', 'name', ['muhammad']],
  ['محمو', 'name', ['ahmad']],
  ['احمد محمود', 'name', ['ahmad']],
  ['احمد علي', 'name', []],
  ['1985', 'year', ['ahmad', 'muhammad']],
  ['١٩٨٥', 'year', ['ahmad', 'muhammad']],
  ['1785', 'phone', []],
  ['34', 'phone', ['ahmad']],
  ['٨٨', 'phone', ['asma']],
  ['0944123456', 'phone', ['ahmad']],
  ['0944 123456', 'name', []],
  ['5', 'name', []],
  ['؟!..', 'name', []],
];

export default async ({ browser, baseUrl }) => {
  const outDir = await buildSearchFixture();
  const context = await browser.newContext();
  try {
    const page = await openSearchFixture(context, baseUrl, outDir);
    const s = (fn, arg) => page.evaluate(fn, arg);
    await s((pw) => window.__search.openDb(pw, 'e2e_search'), PASSWORD);
    await s(async (rows) => {
      for (const row of rows) await window.__search.insertPatient(row);
    }, PATIENTS);
    const built = await s(() => window.__search.buildFromDatabase());
    check(built.done?.type === 'buildDone' && built.done.count === PATIENTS.length, `build: ${JSON.stringify(built.done)}`);

    for (const [query, type, ids] of CASES) {
      const found = await s((q) => window.__search.typed(q), query);
      check(found.type === type, `"${query}" classified ${found.type}, expected ${type}`);
      check(same([...found.ids].sort(), ids), `"${query}" found ${JSON.stringify(found.ids)}, expected ${JSON.stringify(ids)}`);
    }

    const anyTerm = await s(() => window.__search.search('F 200', 'clinicFileNumber'));
    check(same(anyTerm, ['ahmad']), `file-number search found ${JSON.stringify(anyTerm)}`);

    const dedup = await s(() =>
      window.__search.request({
        type: 'dedup-candidates',
        requestId: 'dedup-e2e',
        rows: [
          // One letter off; "محمد" is within two edits of "احمط" too, and ranks below.
          { nameQuery: 'احمط الخطيب', phoneLastFour: '', clinicFileNumber: '' },
          { nameQuery: '', phoneLastFour: '8877', clinicFileNumber: '' },
          { nameQuery: '', phoneLastFour: '', clinicFileNumber: 'F-100' },
        ],
      }),
    );
    check(dedup.type === 'dedupCandidatesResult' && dedup.requestId === 'dedup-e2e', `dedup reply ${JSON.stringify(dedup)}`);
    check(same(dedup.candidateLists, [['ahmad', 'muhammad'], ['asma'], ['ahmad']]), `dedup lists ${JSON.stringify(dedup.candidateLists)}`);

    // Deleted on this device: gone from the next results; recovered: found again.
    await s(() => window.__search.softDelete('asma'));
    await s(() => window.__search.settle());
    await page.waitForFunction(async () => (await window.__search.typed('اسماء')).ids.length === 0, null, { timeout: 10_000 });
    await s(() => window.__search.undelete('asma'));
    await page.waitForFunction(async () => (await window.__search.typed('اسماء')).ids.join() === 'asma', null, { timeout: 10_000 });

    // A patient added later is found; the serialised index carries everything into a new worker.
    await s(() => window.__search.insertPatient({ id: 'late', fullName: 'رامي', fatherName: 'سعيد', phone: '0999111122', yearOfBirth: 2000 }));
    await page.waitForFunction(async () => (await window.__search.typed('رام')).ids.join() === 'late', null, { timeout: 10_000 });
    const cached = await s(() => window.__search.rebuildFromCache());
    check(cached.done?.type === 'buildDone' && cached.done.count === PATIENTS.length + 1, `from cache: ${JSON.stringify(cached.done)}`);
    const afterCache = await s(() => window.__search.search('سعيد'));
    check(same(afterCache, ['late']), `after the cache load found ${JSON.stringify(afterCache)}`);
    const broken = await s(() => window.__search.request({ type: 'buildFromCache', json: '{oops' }));
    check(broken.type === 'error' && typeof broken.message === 'string' && !('requestId' in broken), `malformed cache: ${JSON.stringify(broken)}`);
    await s(() => window.__search.removeDb());
  } finally {
    await context.close();
  }
};
