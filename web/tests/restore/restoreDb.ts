// A clinic database opened as the app opens it (audit, clock and write-block hooks attached), in
// memory, for the restore tests; and a snapshot of every stored document with its revision, to
// show that a refused restore changed nothing.
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId } from '../../src/db/audit';
import { attachHlcMiddleware } from '../../src/db/hlcMiddleware';
import { walkStorageByLastWrite } from '../../src/db/storageWalk';
import { attachWriteBlock } from '../../src/db/writeBlock';
import { PASSWORD, memoryStorage } from '../db/helpers';

let seq = 0;

export async function openRestoreDb(prefix = 'rs'): Promise<ClinicDatabase> {
  const opened = await createClinicDatabase(PASSWORD, { name: `${prefix}${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(opened);
  attachAuditMiddleware(opened);
  attachHlcMiddleware(opened, 'dev-a');
  attachWriteBlock(opened);
  return opened;
}

/** Every stored document of every collection, deleted ones included, with _rev and _meta. */
export async function storedState(db: ClinicDatabase): Promise<Record<string, unknown[]>> {
  const out: Record<string, unknown[]> = {};
  for (const [name, collection] of Object.entries(db.collections)) {
    const docs: unknown[] = [];
    await walkStorageByLastWrite(collection as never, 1000, (page) => void docs.push(...page));
    out[name] = docs;
  }
  return out;
}
