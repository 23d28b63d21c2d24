// The backup writer on an open clinic database through a stand-in of the shell's file plug-ins:
// an independent Python reader walks what we wrote, our reader accepts what it wrote, writes are
// atomic, the catalog holds the file's digest, and pruning and clean-up remove only what they own.
// Frames are sealed by the sealer's worker core across a MessageChannel, as in the browser.
import 'fake-indexeddb/auto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { findLive, softDeleteDocument } from '../../src/db/access';
import { buildJsonExportParts, createBackup } from '../../src/lib/backup/browserBackup';
import { CATALOG_DATABASE_NAME, addCatalogEntry, listCatalogEntries, removeCatalogEntriesByPath } from '../../src/lib/backup/catalog';
import { FRAME_LAYOUT_DESYNC } from '../../src/lib/backup/errors';
import { generateBackupFilename, parseDateFromFilename } from '../../src/lib/backup/filenames';
import { cleanupOrphanTmp, listBackupsInDirectory, pruneMigrationBackupFiles } from '../../src/lib/backup/folders';
import { acquireBackupOperation, currentBackupOperation, lockedErrorKey, releaseBackupOperation } from '../../src/lib/backup/operationSlot';
import { writePreMigrationBackup } from '../../src/lib/backup/preMigrationBackup';
import { openBackupFile, parseBackupFile } from '../../src/lib/backup/reader';
import { setSealWorkerFactoryForTests } from '../../src/lib/backup/frameSealer';
import { FRAMES_IN_FLIGHT, writeV2BackupNative } from '../../src/lib/backup/writer';
import type { MorvidBridge } from '../../src/lib/desktop';
import { mergeBootstrapRecord, clearBootstrapRecord } from '../../src/lib/keys/bootstrapStore';
import { PASSWORD, memoryStorage, sampleDocs, samplePatient } from '../db/helpers';
import { installNodeShell, type NodeShell } from './nodeShell';
import { sealWorkerStandIn } from './sealWorkerStandIn';

const PY = join(dirname(fileURLToPath(import.meta.url)), 'backup_v2.py');
const PASSPHRASE = 'clinic-password-1';

let shell: NodeShell;
let db: ClinicDatabase;
let seq = 0;

async function openDb(): Promise<ClinicDatabase> {
  return createClinicDatabase(PASSWORD, { name: `bk${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
}

function patients(n: number, from = 0) {
  return Array.from({ length: n }, (_, i) => samplePatient(`p-${String(from + i).padStart(6, '0')}`, { hlc: `1750000000000:${i}:dev-a` }));
}

function deleteCatalog(): Promise<void> {
  return new Promise((resolve) => {
    const r = indexedDB.deleteDatabase(CATALOG_DATABASE_NAME);
    r.onsuccess = r.onerror = r.onblocked = () => resolve();
  });
}

function pyDecode(path: string, passphrase = PASSPHRASE) {
  return JSON.parse(execFileSync('/usr/bin/python3', [PY, 'decode', path, passphrase], { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

beforeEach(async () => {
  setSealWorkerFactoryForTests(() => sealWorkerStandIn());
  shell = installNodeShell();
  db = await openDb();
  await deleteCatalog();
  await clearBootstrapRecord();
});

afterEach(async () => {
  setSealWorkerFactoryForTests(null);
  await db.close();
  shell.dispose();
});

const backupsDir = () => join(shell.documents, 'Morvid', 'backups');

describe('a written backup', () => {
  it('is walked by an independent reader: header keys in order, frames of 1000, clinic id last, footer', async () => {
    await mergeBootstrapRecord({ salt: 'ab12', kdVersion: 1 });
    await db.patients.bulkInsert(patients(1001) as never);
    const docs = sampleDocs();
    await db.visits.bulkInsert(
      Array.from({ length: 1000 }, (_, i) => ({ ...docs.visits, id: `v-${i}` })) as never,
    );
    await db.staff.insert(docs.staff as never);
    await db.sessionEvents.insert(docs.sessionEvents as never);
    const target = join(backupsDir(), generateBackupFilename());
    const result = await writeV2BackupNative(db, target, PASSPHRASE, undefined, { computeSha: true });

    const decoded = pyDecode(target);
    expect(decoded.headerKeys).toEqual(['version', 'createdAt', 'appVersion', 'collections', 'frameCount', 'framesPerCollection', 'salt', 'bootstrapMeta', 'schemaVersions']);
    expect(decoded.header.schemaVersions).toMatchObject({ patients: db.patients.schema.version, visits: db.visits.schema.version });
    expect(decoded.header.bootstrapMeta).toEqual({ salt: 'ab12', kdVersion: 1 });
    expect(decoded.header.appVersion).toBe('0.3.31');
    const layout = decoded.header.framesPerCollection.map((e: { collection: string; frameCount: number }) => `${e.collection}:${e.frameCount}`);
    expect(layout).toEqual([
      'patients:2', 'visits:1', 'appointments:0', 'doctors:0', 'doctorSchedules:0', 'appointmentTypes:0', 'clinicSettings:0',
      'staff:1', 'auditLogs:0', 'auditLogsArchive:0', 'errorLogs:0', '__clinicId__:1',
    ]);
    expect(Object.keys(decoded.header.collections)).not.toContain('__clinicId__');
    expect(Object.keys(decoded.header.collections)).not.toContain('sessionEvents');
    expect(decoded.frames.map((f: { collection: string; frameIndex: number; records: number }) => [f.collection, f.frameIndex, f.records])).toEqual([
      ['patients', 0, 1000],
      ['patients', 1, 1],
      ['visits', 0, 1000],
      ['staff', 0, 1],
      ['__clinicId__', 0, 1],
    ]);
    expect(decoded.header.frameCount).toBe(5);
    expect(decoded.records.__clinicId__).toEqual([{ clinicId: 'clinic-001' }]);
    expect(decoded.footer).toBe('4d564e4400');
    // Plain values (field encryption stays inside the database), no storage bookkeeping.
    const patient = decoded.records.patients.find((p: { id: string }) => p.id === 'p-000000');
    expect(patient.searchTokens).toBe('احمد محمد محمد');
    expect(patient.hlc).toBe('1750000000000:0:dev-a');
    for (const key of ['_rev', '_meta', '_attachments', '_deleted']) expect(patient).not.toHaveProperty(key);
    expect(result.sha256).toBe(execFileSync('sha256sum', [target], { encoding: 'utf8' }).split(' ')[0]);
    expect(result.counts).toMatchObject({ patients: 1001, visits: 1000, staff: 1 });
  });

  it('leaves out deleted documents and, when asked, the audit archive', async () => {
    await db.patients.bulkInsert(patients(3) as never);
    const [first] = await findLive(db.patients).exec();
    await softDeleteDocument(first);
    await db.auditLogsArchive.insert(sampleDocs().auditLogsArchive as never);
    const target = join(backupsDir(), 'a.morvid');
    await writeV2BackupNative(db, target, PASSPHRASE, undefined, { includeArchive: false });
    const decoded = pyDecode(target);
    expect(decoded.header.collections.patients).toBe(2);
    expect(decoded.header.collections).not.toHaveProperty('auditLogsArchive');
  });

  it('is read back by our readers when the independent writer built it', async () => {
    const target = join(shell.root, 'py.morvid');
    const spec = {
      header: { version: '1.0', createdAt: 1_750_000_000_000, appVersion: '0.3.31' },
      data: { patients: patients(1001).map((p) => ({ ...p, _deleted: undefined })), visits: [] },
      clinicId: 'mv-ABCD-EFGH-JKMN',
    };
    execFileSync('/usr/bin/python3', [PY, 'encode', target, PASSPHRASE], { input: JSON.stringify(spec) });
    const parsed = await parseBackupFile(new Uint8Array(execFileSync('cat', [target])), PASSPHRASE);
    expect(parsed?.data.patients).toHaveLength(1001);
    expect(parsed?.data.__clinicId__).toEqual([{ clinicId: 'mv-ABCD-EFGH-JKMN' }]);
    const opened = await openBackupFile(target);
    if (opened.version !== 2) throw new Error('not version 2');
    const seen: [string, number, number][] = [];
    try {
      for await (const f of opened.stream.frames(await opened.stream.deriveKey(PASSPHRASE))) seen.push([f.entry.collection, f.frameIndex, f.payload.records.length]);
    } finally {
      await opened.stream.close();
    }
    expect(seen).toEqual([['patients', 0, 1000], ['patients', 1, 1], ['__clinicId__', 0, 1]]);
  });

  it('refuses an empty or short passphrase before touching the disk', async () => {
    await expect(writeV2BackupNative(db, join(backupsDir(), 'x.morvid'), '')).rejects.toThrow('backup.emptyPassword');
    await expect(writeV2BackupNative(db, join(backupsDir(), 'x.morvid'), 'short')).rejects.toThrow('backup.passwordTooShort');
    expect(existsSync(backupsDir())).toBe(false);
  });
});

describe('atomic writes', () => {
  it('a writer cut off after the header leaves only "<name>.tmp" and no catalog entry', async () => {
    await db.patients.bulkInsert(patients(10) as never);
    shell.failWrite = (writes) => {
      if (writes >= 1) throw 'the process was killed';
    };
    await expect(writePreMigrationBackup(db, PASSPHRASE, { fromSchemaVersion: 1, toSchemaVersion: 2 })).rejects.toThrow('the process was killed');
    const folder = join(shell.appData, 'migration-backups');
    const names = readdirSync(folder);
    expect(names).toHaveLength(1);
    expect(names[0]).toMatch(/^morvid-backup-\d{4}-\d{2}-\d{2}-\d{6}\.morvid\.tmp$/);
    expect(await listCatalogEntries()).toEqual([]);

    // An hour later the next write to that folder removes it; a foreign "notes.tmp" and a link stay.
    const old = (Date.now() - 2 * 3_600_000) / 1000;
    utimesSync(join(folder, names[0]), old, old);
    writeFileSync(join(folder, 'notes.tmp'), 'mine');
    utimesSync(join(folder, 'notes.tmp'), old, old);
    writeFileSync(join(shell.root, 'elsewhere.morvid.tmp'), 'x');
    utimesSync(join(shell.root, 'elsewhere.morvid.tmp'), old, old);
    symlinkSync(join(shell.root, 'elsewhere.morvid.tmp'), join(folder, 'link.morvid.tmp'));
    shell.failWrite = null;
    const entry = await writePreMigrationBackup(db, PASSPHRASE, { fromSchemaVersion: 1, toSchemaVersion: 2 });
    const after = readdirSync(folder).sort();
    expect(after).toEqual(['link.morvid.tmp', entry.path.split('/').pop(), 'notes.tmp'].sort());
    expect(existsSync(join(shell.root, 'elsewhere.morvid.tmp'))).toBe(true);
    expect(entry.sha256).toBe(execFileSync('sha256sum', [entry.path], { encoding: 'utf8' }).split(' ')[0]);
    expect(entry.migrationContext).toEqual({ fromSchemaVersion: 1, toSchemaVersion: 2, appVersionAtBackup: '0.3.31' });
    expect((await listCatalogEntries()).map((e) => e.path)).toEqual([entry.path]);
  });

  it('fails, and leaves no backup file, when a frame written while the next is read fails', async () => {
    await db.patients.bulkInsert(patients(3001) as never);
    const target = join(backupsDir(), generateBackupFilename());
    for (const failing of [2, 4]) {
      shell.failWrite = (writes) => {
        if (writes === failing) throw 'disk full';
      };
      await expect(writeV2BackupNative(db, target, PASSPHRASE), `write ${failing}`).rejects.toThrow('disk full');
      expect(existsSync(target), `write ${failing}`).toBe(false);
      expect(existsSync(target + '.tmp'), `write ${failing}`).toBe(true);
    }
  });

  it('writes frames one at a time and in order, sealing the next ones meanwhile, a bounded number ahead', async () => {
    await db.patients.bulkInsert(patients(6001) as never);
    const bridge = (window as unknown as { __MORVID__: MorvidBridge }).__MORVID__;
    const invoke = bridge.invoke.bind(bridge);
    const subtle = globalThis.crypto.subtle;
    const encrypt = subtle.encrypt.bind(subtle);
    let sealed = 0;
    let written = 0;
    let writing = 0;
    let maxWriting = 0;
    let maxAhead = 0;
    subtle.encrypt = ((...args: Parameters<SubtleCrypto['encrypt']>) => {
      sealed += 1;
      maxAhead = Math.max(maxAhead, sealed - written);
      return encrypt(...args);
    }) as SubtleCrypto['encrypt'];
    bridge.invoke = async (cmd, args) => {
      if (cmd !== 'plugin:fs|write') return invoke(cmd, args);
      writing += 1;
      maxWriting = Math.max(maxWriting, writing);
      try {
        // A slow disk: the frames after this one are read and sealed while it is written.
        await new Promise((r) => setTimeout(r, 20));
        return await invoke(cmd, args);
      } finally {
        writing -= 1;
        if (sealed > 0) written += 1;
      }
    };
    try {
      const target = join(backupsDir(), generateBackupFilename());
      await writeV2BackupNative(db, target, PASSPHRASE);
      expect(pyDecode(target).frames.filter((f: { collection: string }) => f.collection === 'patients').map((f: { frameIndex: number }) => f.frameIndex)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    } finally {
      subtle.encrypt = encrypt;
    }
    expect(maxWriting).toBe(1);
    // The next frame is sealed while one is still being written, and no more than the pipeline's
    // frames (and the one just handed over) are held sealed ahead of the disk.
    expect(maxAhead).toBeGreaterThanOrEqual(2);
    expect(maxAhead).toBeLessThanOrEqual(FRAMES_IN_FLIGHT + 1);
  });

  it('fails when records change under the write, and leaves the temporary file for clean-up', async () => {
    await db.patients.bulkInsert(patients(1001) as never);
    const target = join(backupsDir(), 'd.morvid');
    // A deletion lands between the first and the second page the writer reads.
    // (The memory storage answers page reads with a query.)
    const storage = db.patients.storageInstance as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    const method = storage.getChangedDocumentsSince ? 'getChangedDocumentsSince' : 'query';
    const read = storage[method].bind(storage);
    let pages = 0;
    storage[method] = async (...args: unknown[]) => {
      if (++pages === 2) await softDeleteDocument((await db.patients.findOne('p-001000').exec())!);
      return read(...args);
    };
    const write = writeV2BackupNative(db, target, PASSPHRASE);
    await expect(write).rejects.toThrow(FRAME_LAYOUT_DESYNC);
    expect(existsSync(target)).toBe(false);
    expect(existsSync(target + '.tmp')).toBe(true);
  });

  it('hashes the file itself when the native digest is unavailable', async () => {
    shell.sha256Unavailable = true;
    const target = join(backupsDir(), 'e.morvid');
    const result = await writeV2BackupNative(db, target, PASSPHRASE, undefined, { computeSha: true });
    expect(result.sha256).toBe(execFileSync('sha256sum', [target], { encoding: 'utf8' }).split(' ')[0]);
  });
});

describe('backup folders and the catalog', () => {
  describe('clean-up of temporary files', () => {
    // Times in whole seconds, as file systems keep them.
    const NOW = 1_750_000_000_000;
    const HOUR = 3_600_000;
    const aged = (file: string, ageMs: number) => utimesSync(file, (NOW - ageMs) / 1000, (NOW - ageMs) / 1000);
    const file = (where: string, name: string, ageMs = 2 * HOUR) => {
      mkdirSync(where, { recursive: true });
      writeFileSync(join(where, name), 'x');
      aged(join(where, name), ageMs);
    };
    // `dir` is the folder of the backup being written, `elsewhere` a folder beside it.
    const cases: { name: string; setup: (dir: string, elsewhere: string) => void; removed: string[]; folder?: (dir: string, elsewhere: string) => string }[] = [
      { name: 'a backup\'s temporary file an hour old', setup: (d) => file(d, 'b.morvid.tmp'), removed: ['b.morvid.tmp'] },
      { name: 'a safety snapshot\'s temporary file', setup: (d) => file(d, 'safety-1750000000000.morvidbk.tmp'), removed: ['safety-1750000000000.morvidbk.tmp'] },
      { name: 'a stale write probe', setup: (d) => file(d, 'morvid-write-probe-0123abcd.tmp'), removed: ['morvid-write-probe-0123abcd.tmp'] },
      { name: "the shell's temporary file beside a backup", setup: (d) => file(d, 'morvid-backup-2026-01-01-000000.morvid.0a1b2c3d.tmp'), removed: ['morvid-backup-2026-01-01-000000.morvid.0a1b2c3d.tmp'] },
      { name: "the shell's temporary file beside a backup's temporary file", setup: (d) => file(d, 'b.morvid.tmp.deadbeef.tmp'), removed: ['b.morvid.tmp.deadbeef.tmp'] },
      { name: "the shell's temporary file beside a snapshot", setup: (d) => file(d, 'safety-1.morvidbk.00ff00ff.tmp'), removed: ['safety-1.morvidbk.00ff00ff.tmp'] },
      { name: "the shell's temporary file beside a write probe", setup: (d) => file(d, 'morvid-write-probe-0123abcd.tmp.89abcdef.tmp'), removed: ['morvid-write-probe-0123abcd.tmp.89abcdef.tmp'] },
      {
        name: "shell-like names that are not ours",
        setup: (d) => ['notes.txt.0a1b2c3d.tmp', 'b.morvid.0a1b2c3.tmp', 'b.morvid.0A1B2C3D.tmp', 'b.morvid.0a1b2c3d.tmp.tmp'].forEach((n) => file(d, n)),
        removed: [],
      },
      { name: 'exactly an hour old', setup: (d) => file(d, 'b.morvid.tmp', HOUR), removed: ['b.morvid.tmp'] },
      { name: 'a second younger than an hour', setup: (d) => file(d, 'b.morvid.tmp', HOUR - 1000), removed: [] },
      { name: 'a foreign notes.tmp', setup: (d) => file(d, 'notes.tmp'), removed: [] },
      {
        name: 'names that are not ours',
        setup: (d) => ['b.morvid', 'b.morvid.tmp.bak', 'morvid-write-probe-xyz.tmp', 'report.morvid-tmp', 'B.MORVID.TMP'].forEach((n) => file(d, n)),
        removed: [],
      },
      { name: 'a file whose age cannot be read', setup: (d) => file(d, 'b.morvid.tmp', NOW), removed: [] },
      {
        name: 'a link named like ours to an old file elsewhere',
        setup: (d, e) => {
          file(e, 'real.morvid');
          file(d, 'keep.txt');
          symlinkSync(join(e, 'real.morvid'), join(d, 'link.morvid.tmp'));
        },
        removed: [],
      },
      {
        name: 'a link named like ours to a folder',
        setup: (d, e) => {
          file(e, 'inside.morvid.tmp');
          file(d, 'keep.txt');
          symlinkSync(e, join(d, 'folder.morvid.tmp'));
        },
        removed: [],
      },
      {
        name: 'a link to nothing',
        setup: (d, e) => {
          file(d, 'keep.txt');
          symlinkSync(join(e, 'missing'), join(d, 'dangling.morvid.tmp'));
        },
        removed: [],
      },
      {
        name: 'a folder named like ours',
        setup: (d) => {
          file(join(d, 'sub.morvid.tmp'), 'inside.morvid.tmp');
          aged(join(d, 'sub.morvid.tmp'), 2 * HOUR);
        },
        removed: [],
      },
      {
        name: 'a backup folder that is a link',
        setup: (d, e) => {
          file(e, 'b.morvid.tmp');
          symlinkSync(e, join(d, 'linked'));
        },
        folder: (d) => join(d, 'linked'),
        removed: [],
      },
      { name: 'a folder that cannot be listed', setup: () => undefined, folder: (d) => join(d, 'missing'), removed: [] },
    ];

    it.each(cases)('$name', async ({ setup, removed, folder }) => {
      const dir = join(shell.root, 'dest');
      const elsewhere = join(shell.root, 'elsewhere');
      mkdirSync(dir, { recursive: true });
      mkdirSync(elsewhere, { recursive: true });
      setup(dir, elsewhere);
      const listing = () => ({ dir: readdirSync(dir, { recursive: true }).map(String).sort(), elsewhere: readdirSync(elsewhere, { recursive: true }).map(String).sort() });
      const before = listing();
      await cleanupOrphanTmp(join(folder?.(dir, elsewhere) ?? dir, 'morvid-backup-2026-01-01-000000.morvid'), NOW);
      expect(listing()).toEqual({ dir: before.dir.filter((n) => !removed.includes(n)), elsewhere: before.elsewhere });
    });
  });

  it('prunes 7 ".morvid" and 3 ".morvidbk" files to 5 and 3, with their catalog entries', async () => {
    const folder = join(shell.appData, 'migration-backups');
    mkdirSync(folder, { recursive: true });
    const names = Array.from({ length: 7 }, (_, i) => `morvid-backup-2026-01-0${i + 1}-101500.morvid`);
    for (const name of names) writeFileSync(join(folder, name), 'x');
    for (let i = 0; i < 3; i += 1) writeFileSync(join(folder, `safety-${1_750_000_000_000 + i}.morvidbk`), 'x');
    for (const name of names) {
      await addCatalogEntry({ path: join(folder, name), sha256: '', sizeBytes: 1, createdAt: Date.now(), location: 'native', migrationContext: { fromSchemaVersion: 0, toSchemaVersion: 1, appVersionAtBackup: '0.3.31' } });
    }
    expect(await pruneMigrationBackupFiles(folder)).toEqual({ deleted: 2 });
    const left = readdirSync(folder);
    expect(left.filter((n) => n.endsWith('.morvid')).sort()).toEqual(names.slice(2).sort());
    expect(left.filter((n) => n.endsWith('.morvidbk'))).toHaveLength(3);
    expect((await listCatalogEntries()).map((e) => e.path).sort()).toEqual(names.slice(2).map((n) => join(folder, n)).sort());
  });

  it('lists a folder newest first by the date in the name, else the modification time', async () => {
    expect(await listBackupsInDirectory(join(shell.root, 'missing'))).toEqual([]);
    const folder = backupsDir();
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'morvid-backup-2026-03-01-080000.morvid'), 'abc');
    writeFileSync(join(folder, 'copied.morvid'), 'x');
    utimesSync(join(folder, 'copied.morvid'), 1_700_000_000, 1_700_000_000);
    writeFileSync(join(folder, 'notes.txt'), 'x');
    const listed = await listBackupsInDirectory(folder);
    expect(listed.map((l) => [l.name, l.size])).toEqual([['morvid-backup-2026-03-01-080000.morvid', 3], ['copied.morvid', 1]]);
    expect(listed[0].date).toBe(new Date(2026, 2, 1, 8, 0, 0).getTime());
    expect(listed[1].date).toBe(1_700_000_000_000);
  });

  it('drops entries older than the longest retention window when one is added', async () => {
    const ctx = { fromSchemaVersion: 0, toSchemaVersion: 1, appVersionAtBackup: '0.3.31' };
    const day = 86_400_000;
    await addCatalogEntry({ path: '/a', sha256: '', sizeBytes: 1, createdAt: Date.now() - 31 * day, location: 'native', migrationContext: ctx });
    await addCatalogEntry({ path: '/b', sha256: '', sizeBytes: 1, createdAt: Date.now() - 29 * day, location: 'native', migrationContext: ctx });
    const added = await addCatalogEntry({ path: '/c', sha256: '', sizeBytes: 1, createdAt: Date.now(), location: 'native', migrationContext: ctx });
    expect(added.id).toMatch(/^backup-\d+-[0-9a-z]{8}$/);
    expect((await listCatalogEntries()).map((e) => e.path)).toEqual(['/c', '/b']);
    expect(await removeCatalogEntriesByPath('')).toBe(0);
    expect(await removeCatalogEntriesByPath('/b')).toBe(1);
  });

  it('names backup files by local date and time and reads the date back', () => {
    const when = new Date(2026, 0, 5, 7, 8, 9);
    expect(generateBackupFilename(when)).toBe('morvid-backup-2026-01-05-070809.morvid');
    expect(parseDateFromFilename('/x/morvid-backup-2026-01-05-070809.morvid')).toBe(when.getTime());
    expect(parseDateFromFilename('morvid-backup-2026-01-05-070809.morvid.tmp')).toBeNull();
    expect(parseDateFromFilename('morvid-backup-2026-13-05-070809.morvid')).toBeNull();
  });

  it('holds one operation at a time', () => {
    expect(acquireBackupOperation('backup')).toBe(true);
    expect(acquireBackupOperation('restore')).toBe(false);
    expect(lockedErrorKey()).toBe('backup.error.lockedByBackup');
    releaseBackupOperation('restore');
    expect(currentBackupOperation()).toBe('backup');
    releaseBackupOperation('backup');
    expect(acquireBackupOperation('restore')).toBe(true);
    expect(lockedErrorKey()).toBe('backup.error.lockedByRestore');
    releaseBackupOperation('restore');
    expect(currentBackupOperation()).toBeNull();
  });
});

describe('backups without the native file system', () => {
  it('collects a version 1 backup in memory with the clinic id and an empty array per empty collection', async () => {
    await db.patients.bulkInsert(patients(2) as never);
    const backup = await createBackup(db);
    expect(backup.data.patients).toHaveLength(2);
    expect(backup.data.visits).toEqual([]);
    expect(backup.data.__clinicId__).toEqual([{ clinicId: 'clinic-001' }]);
    expect(backup.metadata.collections.patients).toBe(2);
  });

  it('exports JSON with data first, collections with records first and no clinic id entry', async () => {
    await db.visits.insert(sampleDocs().visits as never);
    await db.patients.bulkInsert(patients(2) as never);
    const parsed = JSON.parse((await buildJsonExportParts(db)).join(''));
    expect(Object.keys(parsed)).toEqual(['data', 'metadata']);
    expect(Object.keys(parsed.data).slice(0, 3)).toEqual(['patients', 'visits', 'appointments']);
    expect(parsed.data).not.toHaveProperty('__clinicId__');
    expect(parsed.data.auditLogsArchive).toEqual([]);
    expect(parsed.data.patients).toHaveLength(2);
    expect(parsed.metadata).toMatchObject({ version: '1.0', appVersion: '0.3.31', collections: { patients: 2, visits: 1 } });
  });
});
