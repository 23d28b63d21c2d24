// The page side of the import worker against the real pipeline run in the page: a validation run
// buffers the rows, an import run inserts them chunk by chunk under one session, a cancel closes
// the run as cancelled, and a file error ends the run with the worker's message.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import type { ClinicDatabase } from '../../src/db';
import { buildPatientDoc } from '../../src/lib/import/bulkInsert';
import { ImportWorkerClient, type ImportWorkerLike } from '../../src/lib/import/importWorkerClient';
import { ImportWorkerCore } from '../../src/lib/import/workerCore';
import type { ImportWorkerMessage, ImportWorkerRequest } from '../../src/lib/import/workerProtocol';
import { memoryStorage, PASSWORD } from '../db/helpers';

/** Chunks the worker has posted and the page not yet acknowledged: now and at most, over all runs. */
const unacked = { now: 0, max: 0, acks: 0 };

/** A worker stand-in: the real pipeline, messages delivered asynchronously as a worker would. */
function inPageWorker(): ImportWorkerLike {
  let terminated = false;
  const worker: ImportWorkerLike = {
    onmessage: null,
    onerror: null,
    terminate: () => {
      terminated = true;
      worker.onmessage = null;
      void core.handle({ type: 'cancel' });
    },
    postMessage: (request: ImportWorkerRequest) => {
      if (request.type === 'ack') {
        unacked.now--;
        unacked.acks++;
      }
      setTimeout(() => void (terminated || core.handle(structuredClone(request))), 0);
    },
  };
  const core = new ImportWorkerCore((message: ImportWorkerMessage) => {
    if (terminated) return;
    if (message.type === 'chunk') unacked.max = Math.max(unacked.max, ++unacked.now);
    setTimeout(() => worker.onmessage?.({ data: structuredClone(message) } as MessageEvent<ImportWorkerMessage>), 0);
  });
  return worker;
}

function csvRows(n: number): ArrayBuffer {
  const rows = Array.from({ length: n }, (_, i) => ({ name: `مريض ${i}`, year: i % 100 === 7 ? '' : '1980' }));
  return new TextEncoder().encode(JSON.stringify(rows)).buffer as ArrayBuffer;
}

const MAPPING = { name: 'fullName' as const, year: 'yearOfBirth' as const };
let db: ClinicDatabase;
let seq = 0;
let client: ImportWorkerClient;

beforeEach(async () => {
  Object.assign(unacked, { now: 0, max: 0, acks: 0 });
  db = await createClinicDatabase(PASSWORD, { name: `client${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  client = new ImportWorkerClient(inPageWorker);
  client.start();
});

afterEach(async () => {
  client.dispose();
  await db.close();
});

describe('ImportWorkerClient', () => {
  it('buffers a validation run and reports the invalid rows', async () => {
    client.startValidation({ buffer: csvRows(1200), fileType: 'csv', columnMapping: MAPPING, transforms: [] });
    const result = await client.whenDone();
    expect(result).toMatchObject({ successCount: 1188, errorCount: 12, totalRows: 1200, cancelled: false });
    expect(client.buffers().valid).toHaveLength(1188);
    expect(client.getState().validatedCount).toBe(1188);
    expect(await db.patients.count().exec()).toBe(0);
  });

  it('inserts an import run under one session id', async () => {
    const session = client.startImport({
      buffer: csvRows(1100),
      fileType: 'csv',
      columnMapping: MAPPING,
      transforms: [],
      collection: db.patients,
      buildDoc: (p, id) => buildPatientDoc(p, id, 'mv-TEST-CLIN-IC00'),
    });
    const result = await client.whenDone();
    expect(result).toMatchObject({ successCount: 1089, totalRows: 1100, importSessionId: session });
    expect(await db.patients.count({ selector: { importSessionId: session } }).exec()).toBe(1089);
    expect(client.getState().stages.inserting).toMatchObject({ current: 1089, active: false });
    expect(await client.revert()).toBe(1089);
  });

  it('inserts while the worker validates, never more than two chunks ahead; a cancel leaves the inserted chunks, which revert removes', async () => {
    const startImport = () =>
      client.startImport({
        buffer: csvRows(4000),
        fileType: 'csv',
        columnMapping: MAPPING,
        transforms: [],
        collection: db.patients,
        buildDoc: (p, id) => buildPatientDoc(p, id, 'mv-TEST-CLIN-IC00'),
      });
    const full = startImport();
    expect(await client.whenDone()).toMatchObject({ successCount: 3960, cancelled: false });
    expect(unacked.max).toBe(2);
    expect(unacked.acks).toBe(8);
    expect(await db.patients.count({ selector: { importSessionId: full } }).exec()).toBe(3960);

    Object.assign(unacked, { now: 0, max: 0, acks: 0 });
    const session = startImport();
    const stop = client.subscribe(() => {
      if (client.getState().stages.inserting.current >= 990) client.cancel();
    });
    const result = await client.whenDone();
    stop();
    expect(result?.cancelled).toBe(true);
    expect(unacked.max).toBeLessThanOrEqual(2);
    // What was inserted is whole chunks: the acknowledged ones and at most the one under way.
    const kept = await db.patients.count({ selector: { importSessionId: session } }).exec();
    expect(kept).toBe(result?.successCount);
    expect(kept % 495).toBe(0);
    expect(kept).toBeGreaterThanOrEqual(990);
    expect(kept).toBeLessThanOrEqual((unacked.acks + 1) * 495);
    expect(kept).toBeLessThan(3960);
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(await db.patients.count({ selector: { importSessionId: session } }).exec()).toBe(kept);
    expect(await client.revert()).toBe(kept);
    expect(await db.patients.count({ selector: { importSessionId: session } }).exec()).toBe(0);
    expect(await db.patients.count({ selector: { importSessionId: full } }).exec()).toBe(3960);
  });

  it('closes a cancelled run as cancelled', async () => {
    client.startValidation({ buffer: csvRows(5000), fileType: 'csv', columnMapping: MAPPING, transforms: [] });
    client.cancel();
    const result = await client.whenDone();
    expect(result?.cancelled).toBe(true);
    expect(client.getState().isRunning).toBe(false);
  });

  it('ends with the worker error of a bad file', async () => {
    client.startValidation({ buffer: new TextEncoder().encode('{not json').buffer as ArrayBuffer, fileType: 'csv', columnMapping: MAPPING, transforms: [] });
    expect(await client.whenDone()).toBeNull();
    expect(client.getState().error).toMatch(/^parse_failed: /);
    expect(() => new ImportWorkerClient(inPageWorker).startValidation({ buffer: csvRows(1), fileType: 'csv', columnMapping: MAPPING, transforms: [] })).toThrow('Worker not initialized');
  });
});
