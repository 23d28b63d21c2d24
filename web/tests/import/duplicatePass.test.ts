// The duplicate pass on a real (memory) database through the import worker's search: the clinic's
// patients streamed to the worker in batches, each row matched against its own candidates, the
// clinic file number first, progress reported, and the matched patients read whole for the review.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import type { ClinicDatabase, PatientDoc } from '../../src/db';
import { buildPatientDoc } from '../../src/lib/import/bulkInsert';
import { ImportWorkerClient, type ImportWorkerLike } from '../../src/lib/import/importWorkerClient';
import { normalizeImportRow, toValidatedPatient } from '../../src/lib/import/rows';
import { runDuplicatePass } from '../../src/lib/import/wizard/duplicatePass';
import { ImportWorkerCore } from '../../src/lib/import/workerCore';
import type { ImportWorkerMessage, ImportWorkerRequest } from '../../src/lib/import/workerProtocol';
import { memoryStorage, PASSWORD } from '../db/helpers';

function inPageWorker(): ImportWorkerLike {
  const worker: ImportWorkerLike = {
    onmessage: null,
    onerror: null,
    terminate: () => undefined,
    postMessage: (request: ImportWorkerRequest) => setTimeout(() => void core.handle(structuredClone(request)), 0),
  };
  const core = new ImportWorkerCore((message: ImportWorkerMessage) => setTimeout(() => worker.onmessage?.({ data: structuredClone(message) } as MessageEvent<ImportWorkerMessage>), 0));
  return worker;
}

let db: ClinicDatabase;
let seq = 0;
beforeEach(async () => {
  db = await createClinicDatabase(PASSWORD, { name: `duppass${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
});
afterEach(async () => {
  await db.close();
});

const row = (fields: Record<string, string>) => toValidatedPatient(normalizeImportRow(fields), 2026);

describe('duplicate pass in the import worker', () => {
  it('finds each row its match among thousands of patients, the file number first, with progress', async () => {
    const docs: PatientDoc[] = Array.from({ length: 3000 }, (_, i) =>
      buildPatientDoc(row({ fullName: `مريض ${i} الحلبي`, fatherName: 'سالم', phone: `0944${String(i).padStart(6, '0')}`, yearOfBirth: String(1950 + (i % 50)), address: 'حمص' }), '', 'c', 1),
    );
    docs[7].clinicFileNumber = 'F-7';
    await db.patients.bulkInsert(docs);
    const client = new ImportWorkerClient(inPageWorker);
    client.start();
    const progress: number[] = [];
    const valid = [
      row({ fullName: 'مريض 12 الحلبي', fatherName: 'سالم', phone: '0944000012', yearOfBirth: '1962' }),
      row({ fullName: 'اسم مختلف تماما', clinicFileNumber: 'F-7', yearOfBirth: '1990' }),
      row({ fullName: 'نادية الرفاعي', phone: '0999111222', yearOfBirth: '1990' }),
      ...Array.from({ length: 997 }, (_, i) => row({ fullName: `جديد ${i}`, yearOfBirth: '1990' })),
    ];
    const matches = await runDuplicatePass(valid, (r, m, scan, onProgress) => client.findDuplicates(r, m, scan, onProgress), db.patients, (done) => progress.push(done));
    expect(matches.map((m) => [m.importedIndex, m.existingPatientId, m.confidenceLevel])).toEqual([
      [0, docs[12].id, 'high'],
      [1, docs[7].id, 'high'],
    ]);
    expect(matches[0].existingPatient.address).toBe('حمص');
    expect(progress.at(-1)).toBe(1000);
    expect(progress.length).toBeGreaterThan(1);
  });
});
