// Browser fixture of the patient search: the application's search-index worker and index source on
// a real encrypted database in IndexedDB. The end-to-end test and the benchmark drive it through
// window.__search.
import { closeClinicDatabase, createClinicDatabase, openClinicDatabase } from '../../src/db/database';
import { countLive, findLive, getIncludingDeleted, softDeleteDocument, upsertIncludingDeleted } from '../../src/db/access';
import { CLINIC_SCHEMAS, underlyingDatabaseName, type ClinicDatabase } from '../../src/db/collections';
import { logRows, readLogNewestFirst, readPipelined, STORED_PROJECTIONS } from '../../src/db/storedProjection';
import { computeDerivedPatientFields } from '../../src/lib/dedup/blindIndex';
import { normalizeArabic } from '../../src/lib/normalize';
import { livePatientsBornIn, livePatientsByIds } from '../../src/lib/patients/reads';
import { parseSearchQuery } from '../../src/lib/search/parseSearchQuery';
import { createPatientIndexSource, patientIndexSource } from '../../src/lib/search/patientIndexSource';
import { createLibraryIndex } from '../../src/lib/search/searchIndex';
import type { IndexDocument, SearchWorkerReply, SearchWorkerRequest } from '../../src/lib/search/protocol';
import { samplePatient, sampleQueries, seededRandom } from './samplePatients';

let worker: Worker | null = null;
const waiting: ((reply: SearchWorkerReply) => void)[] = [];
let db: ClinicDatabase | null = null;
let snapshot: IndexDocument[] = [];

const REPLYLESS = new Set(['update', 'buildStart', 'buildAdd']);

function startWorker(): void {
  worker?.terminate();
  waiting.length = 0;
  worker = new Worker(new URL('../../src/workers/searchIndex.worker.ts', import.meta.url), { type: 'module', name: 'morvid-search-index' });
  // The worker answers in arrival order, so replies meet their requests first come, first served.
  worker.onmessage = (event: MessageEvent<SearchWorkerReply>) => waiting.shift()?.(event.data);
}

function request(message: SearchWorkerRequest): Promise<SearchWorkerReply | null> {
  if (!worker) startWorker();
  if (REPLYLESS.has(message.type)) {
    worker!.postMessage(message);
    return Promise.resolve(null);
  }
  return new Promise((resolve) => {
    waiting.push(resolve);
    worker!.postMessage(message);
  });
}

function requireDb(): ClinicDatabase {
  if (!db) throw new Error('no database open');
  return db;
}

const percentile = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

function summary(times: number[]) {
  const sorted = [...times].sort((a, b) => a - b);
  return { p50: percentile(sorted, 50), p95: percentile(sorted, 95), p99: percentile(sorted, 99), max: sorted[sorted.length - 1] };
}

const api = {
  startWorker,
  request,

  async openDb(password: string, name: string) {
    db = await createClinicDatabase(password, { name, multiInstance: false });
  },

  async removeDb() {
    await db?.remove();
    db = null;
  },

  /** Inserts `count` synthetic patients in batches; the time in ms. */
  async seed(count: number, seed: number, batch = 2000) {
    const target = requireDb();
    const rnd = seededRandom(seed);
    const now = Date.now();
    const t0 = performance.now();
    for (let start = 0; start < count; start += batch) {
      const rows = [];
      for (let i = start; i < Math.min(count, start + batch); i++) rows.push(samplePatient(i, rnd, { now }));
      await target.patients.bulkInsert(rows);
    }
    return performance.now() - t0;
  },

  /**
   * Leaves the clinic database of the application's origin holding `count` patients (newest has the
   * highest number) and two deleted ones, 29 and 31 days ago, for the screens' browser tests.
   */
  async seedClinic(password: string, count: number) {
    const clinic = await openClinicDatabase(password);
    const now = Date.now();
    const rows = [];
    for (let i = 1; i <= count; i++) {
      const name = `مريض ${String(i).padStart(3, '0')}`;
      rows.push({
        ...(await computeDerivedPatientFields({ fullName: name, fatherName: 'سالم', phone: `0944${String(i).padStart(6, '0')}` }, null)),
        id: `seed-${String(i).padStart(3, '0')}`,
        fullName: name,
        fatherName: 'سالم',
        phone: `0944${String(i).padStart(6, '0')}`,
        yearOfBirth: 1950 + (i % 60),
        gender: i % 2 === 0 ? 'male' : 'female',
        importSessionId: '',
        dedupKeyHash: '',
        _deleted: false,
        deletedAt: null,
        createdAt: now - 10_000_000 + i * 1000,
        updatedAt: now - 10_000_000 + i * 1000,
        clinicId: 'clinic-001',
      });
    }
    await clinic.patients.bulkInsert(rows as never);
    const day = 86_400_000;
    for (const [id, name, daysAgo] of [['gone-29', 'محذوف قريب', 29], ['gone-31', 'محذوف قديم', 31]] as const) {
      const at = now - daysAgo * day;
      await upsertIncludingDeleted(clinic.patients, {
        ...rows[0],
        ...(await computeDerivedPatientFields({ fullName: name }, null)),
        id,
        fullName: name,
        _deleted: true,
        deletedAt: at,
        createdAt: at - day,
        updatedAt: at,
      } as never);
    }
    await closeClinicDatabase();
  },

  /**
   * The patients list's reads on the open database, as the list hook runs them: the live first page
   * (newest 50) until its first emission, each further page of 50 up to page 20, and the live count.
   */
  async listTimings(pages: number) {
    const target = requireDb();
    const sort = [{ createdAt: 'desc' as const }];
    const t0 = performance.now();
    const first = await new Promise<number>((resolve) => {
      const sub = findLive(target.patients, { sort, limit: 50 }).$.subscribe((docs) => {
        sub.unsubscribe();
        resolve(docs.length);
      });
    });
    const t1 = performance.now();
    const count = await countLive(target.patients).exec();
    const t2 = performance.now();
    const perPage: number[] = [];
    for (let page = 1; page < pages; page++) {
      const p0 = performance.now();
      const docs = await findLive(target.patients, { sort, skip: page * 50, limit: 50 }).exec();
      perPage.push(performance.now() - p0);
      if (docs.length !== 50) throw new Error(`page ${page} held ${docs.length}`);
    }
    // The floor: the same 50 newest read straight from IndexedDB's createdAt order, without decryption.
    const f0 = performance.now();
    const raw = await new Promise<number>((resolve, reject) => {
      const open = indexedDB.open(`rxdb-dexie-${target.name}--11--patients`);
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const idb = open.result;
        const store = idb.transaction('docs', 'readonly').objectStore('docs');
        const source = store.indexNames.length > 0 ? store.index(store.indexNames[0]) : store;
        const got: unknown[] = [];
        const cursor = source.openCursor(null, 'prev');
        cursor.onsuccess = () => {
          const c = cursor.result;
          if (c && got.length < 50) {
            got.push(c.value);
            c.continue();
          } else {
            idb.close();
            resolve(got.length);
          }
        };
        cursor.onerror = () => reject(cursor.error);
      };
    });
    const f1 = performance.now();
    return { firstPageMs: t1 - t0, first, countMs: t2 - t1, count, perPage, toPage20Ms: perPage.reduce((a, b) => a + b, 0), rawFirstPageMs: f1 - f0, raw };
  },

  /** Stores one patient from its identity fields, the derived fields computed as the screens do. */
  async insertPatient(fields: { id: string; fullName: string; fatherName?: string; phone?: string; yearOfBirth?: number; clinicFileNumber?: string }) {
    const now = Date.now();
    const derived = await computeDerivedPatientFields(fields, null);
    await requireDb().patients.insert({
      ...fields,
      ...derived,
      importSessionId: '',
      dedupKeyHash: '',
      _deleted: false,
      deletedAt: null,
      createdAt: now,
      updatedAt: now,
      clinicId: 'mv-E2E0-SRCH-TEST',
    } as never);
  },

  /**
   * Reads the live patients through the index source and builds the worker's index as the screens
   * do (batch by batch during the read), then follows changes: the read's time, and the whole build's.
   * With options, a source of its own that reads the database again (the page's one source reads
   * it once); fromDocuments: one that reads the patients' documents, not the stored projection of
   * the search fields (the benchmark's peer).
   */
  async buildFromDatabase(options?: { fromDocuments?: boolean }) {
    const source = options ? createPatientIndexSource(requireDb(), options) : patientIndexSource(requireDb());
    const t0 = performance.now();
    let readMs = 0;
    void source.ready.then(() => (readMs = performance.now() - t0));
    void request({ type: 'buildStart' });
    let ended: Promise<SearchWorkerReply | null> | null = null;
    await new Promise<void>((resolve) => {
      source.feed({
        batch: (docs) => void request({ type: 'buildAdd', docs }),
        done: () => {
          ended = request({ type: 'buildEnd' });
          resolve();
        },
        change: (action, doc) => void request({ type: 'update', action, docs: [doc] }),
      });
    });
    const done = await ended!;
    const t2 = performance.now();
    snapshot = source.snapshot();
    return { readMs, buildMs: t2 - t0 - readMs, totalMs: t2 - t0, done };
  },

  /**
   * The floor of a read: IndexedDB's getAll of every row of the patients' documents table or of
   * their search-fields projection, 2,000 documents or entries at a time with the next batch asked
   * for ahead, nothing done with them. The time in ms and the documents or entries read.
   */
  async rawReadFloor(table: 'docs' | 'projection') {
    const name = underlyingDatabaseName(requireDb().name, CLINIC_SCHEMAS.patients.version, 'patients');
    const storeName = table === 'docs' ? 'docs' : STORED_PROJECTIONS.patients!.table;
    const idb = await new Promise<IDBDatabase>((resolve, reject) => {
      const open = indexedDB.open(name);
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    const t0 = performance.now();
    let rows = 0;
    const store = idb.transaction(storeName, 'readonly').objectStore(storeName);
    if (table === 'docs') {
      await readPipelined<{ id: string }>(store, IDBKeyRange.lowerBound(''), 2000, (last) => IDBKeyRange.lowerBound(last.id, true), (values) => {
        rows += values.length;
      });
    } else {
      // The projection is a log of rows of entries, read newest first: its entries are counted.
      const keys = await new Promise<IDBValidKey[]>((resolve, reject) => {
        const req = store.getAllKeys(logRows(IDBKeyRange));
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error);
      });
      await readLogNewestFirst(store, IDBKeyRange, keys, 2000, (read) => {
        for (const row of read) rows += row.length;
      });
    }
    const ms = performance.now() - t0;
    idb.close();
    return { ms, rows };
  },

  /** Serialises the index, loads it back into a fresh worker, and times each step beside JSON.parse. */
  async rebuildFromCache() {
    const t0 = performance.now();
    const reply = (await request({ type: 'serialize', requestId: 's' })) as Extract<SearchWorkerReply, { type: 'serializeResult' }>;
    const t1 = performance.now();
    JSON.parse(reply.json);
    const t2 = performance.now();
    startWorker();
    const done = await request({ type: 'buildFromCache', json: reply.json });
    const t3 = performance.now();
    return { serializeMs: t1 - t0, jsonChars: reply.json.length, parseMs: t2 - t1, loadMs: t3 - t2, done };
  },

  /** The peer of the cache load: the same patients' index in the full-text library's own format, loaded by the worker. */
  async rebuildFromLibraryFormat() {
    const json = JSON.stringify(createLibraryIndex(snapshot));
    const t0 = performance.now();
    const done = await request({ type: 'buildFromCache', json });
    return { loadMs: performance.now() - t0, jsonChars: json.length, done };
  },

  async search(query: string, searchType: 'name' | 'phone' | 'clinicFileNumber' = 'name', limit = 50) {
    const reply = await request({ type: 'search', query, options: { searchType, limit }, requestId: 'q' });
    return reply?.type === 'searchResult' ? reply.ids : reply;
  },

  /** Builds the worker's index straight from generated documents (no database), for quick runs. */
  async buildGenerated(count: number, seed: number) {
    const rnd = seededRandom(seed);
    snapshot = [];
    for (let i = 0; i < count; i++) {
      const p = samplePatient(i, rnd);
      snapshot.push({ id: p.id, searchTokens: p.searchTokens, phoneLastFour: p.phoneLastFour, clinicFileNumber: p.clinicFileNumber ?? '' });
    }
    const t0 = performance.now();
    const done = await request({ type: 'build', docs: snapshot });
    return { buildMs: performance.now() - t0, done };
  },

  /** The memory of this page and of its workers, as the browser attributes it (cross-origin isolated pages only). */
  async memory() {
    const measure = (performance as unknown as { measureUserAgentSpecificMemory?: () => Promise<{ bytes: number; breakdown: { bytes: number; attribution: { scope: string }[] }[] }> }).measureUserAgentSpecificMemory;
    if (!measure || !crossOriginIsolated) return null;
    const result = await measure.call(performance);
    let worker = 0;
    for (const entry of result.breakdown) if (entry.attribution.some((a) => a.scope === 'DedicatedWorkerGlobalScope')) worker += entry.bytes;
    return { total: result.bytes, worker };
  },

  /** What a typed query finds, routed as the search hook routes it: its type and the patients' ids. */
  async typed(query: string) {
    const parsed = parseSearchQuery(query);
    if (parsed.trimmed === '') return { type: parsed.type, ids: [] };
    if (parsed.type === 'year') {
      const found = await livePatientsBornIn(requireDb(), parsed.year!, 50);
      return { type: parsed.type, ids: found.map((p) => p.id).sort() };
    }
    const reply = await request({
      type: 'search',
      query: parsed.trimmed,
      options: { searchType: parsed.type === 'phone' ? 'phone' : 'name', limit: 50 },
      requestId: 't',
    });
    const ids = reply?.type === 'searchResult' ? reply.ids : [];
    return { type: parsed.type, ids: (await livePatientsByIds(requireDb(), ids)).map((p) => p.id) };
  },

  /** Round-trip times of the fixed query set, and of as many empty queries (the messaging floor). */
  async searchLatencies(count: number, seed: number) {
    const queries = sampleQueries(count, seed);
    const times: number[] = [];
    let hits = 0;
    for (const { query, searchType } of queries) {
      const t0 = performance.now();
      const reply = await request({ type: 'search', query, options: { searchType, limit: 50 }, requestId: 'b' });
      times.push(performance.now() - t0);
      if (reply?.type === 'searchResult') hits += reply.ids.length;
    }
    const floor: number[] = [];
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      await request({ type: 'search', query: '', options: { searchType: 'name' }, requestId: 'f' });
      floor.push(performance.now() - t0);
    }
    return { search: summary(times), floor: summary(floor), meanHits: hits / count };
  },

  /** The peer: a plain scan of every index document for the same name queries, on this thread. */
  linearScan(count: number, seed: number) {
    const queries = sampleQueries(count, seed).filter((q) => q.searchType === 'name');
    const times: number[] = [];
    for (const { query } of queries) {
      const terms = query.split(/\s+/).map(normalizeArabic).filter(Boolean);
      const t0 = performance.now();
      const found: string[] = [];
      for (const doc of snapshot) {
        const words = doc.searchTokens.split(' ');
        if (terms.every((t) => words.some((w) => w.startsWith(t)))) found.push(doc.id);
      }
      times.push(performance.now() - t0);
    }
    return summary(times);
  },

  async dedupLatency(rowsPerRequest: number, requests: number, seed: number) {
    const rnd = seededRandom(seed);
    const times: number[] = [];
    for (let r = 0; r < requests; r++) {
      const rows = [];
      for (let i = 0; i < rowsPerRequest; i++) {
        const p = samplePatient(1_000_000 + r * rowsPerRequest + i, rnd);
        rows.push({ nameQuery: `${p.fullName} ${p.fatherName}`, phoneLastFour: p.phoneLastFour, clinicFileNumber: '' });
      }
      const t0 = performance.now();
      await request({ type: 'dedup-candidates', requestId: `d${r}`, rows, options: { limit: 25 } });
      times.push(performance.now() - t0);
    }
    return summary(times);
  },

  async softDelete(id: string) {
    const doc = await requireDb().patients.findOne(id).exec();
    if (doc) await softDeleteDocument(doc);
  },

  /** Makes a deleted patient live again the way recovery does: straight in storage. */
  async undelete(id: string) {
    const patients = requireDb().patients;
    const stored = await getIncludingDeleted(patients, id);
    if (stored) await upsertIncludingDeleted(patients, { ...stored, _deleted: false, updatedAt: Date.now() });
  },

  /** Waits until the worker has handled everything sent so far. */
  async settle() {
    await request({ type: 'search', query: '', options: { searchType: 'name' }, requestId: 'settle' });
  },
};

declare global {
  interface Window {
    __search: typeof api;
  }
}

window.__search = api;
document.getElementById('state')!.textContent = 'ready';
