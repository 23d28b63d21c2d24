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

/** A worker stand-in: the real pipeline, messages delivered asynchronously as a worker would. */
function inPageWorker(): ImportWorkerLike {
  const worker: ImportWorkerLike = {
    onmessage: null,
    onerror: null,
    terminate: () => {
      worker.onmessage = null;
    },
    postMessage: (request: ImportWorkerRequest) => {
      setTimeout(() => void core.handle(structuredClone(request)), 0);
    },
  };
  const core = new ImportWorkerCore((message: ImportWorkerMessage) => {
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
