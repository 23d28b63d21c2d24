// Backup destinations against real folders through the shell stand-in: the write probe, the
// fan-out with a failing folder, retention by the name's date or the file's time, the automatic
// backup's 24-hour rule, and the update gate's fresh / locked / busy answers.
import 'fake-indexeddb/auto';
import '../restore/memoryLocalStorage';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { AUTO_BACKUP_LAST_KEY, isAutoBackupDue, runAutoBackup } from '../../src/lib/backup/autoBackup';
import { CATALOG_DATABASE_NAME, addCatalogEntry, collectCatalogGarbage, listCatalogEntries } from '../../src/lib/backup/catalog';
import {
  BACKUP_DESTINATIONS_KEY,
  addBackupDestination,
  backupHealth,
  classifyDestinationPath,
  cleanupAllDestinations,
  cleanupOldBackups,
  ensureDefaultBackupDestination,
  getBackupDestinations,
  updateBackupDestination,
  validateBackupDestination,
  writeBackupToDestinations,
  type BackupDestination,
} from '../../src/lib/backup/destinations';
import { GATE_BUSY, GATE_LOCKED, defaultGateBackup, runBackupGate } from '../../src/lib/backup/gate';
import { acquireBackupOperation, releaseBackupOperation } from '../../src/lib/backup/operationSlot';
import { parseBackupFile } from '../../src/lib/backup/reader';
import { sessionDbPassword } from '../../src/lib/keys/resolve';
import { PASSWORD, memoryStorage, samplePatient } from '../db/helpers';
import { installNodeShell, type NodeShell } from './nodeShell';

const PASSPHRASE = 'clinic-password-1';
const DAY = 86_400_000;
let shell: NodeShell;
let db: ClinicDatabase;
let seq = 0;

function folder(name: string, mode?: number): string {
  const p = join(shell.root, name);
  mkdirSync(p, { recursive: true });
  if (mode !== undefined) chmodSync(p, mode);
  return p;
}

function destination(id: string, path: string, fields: Partial<BackupDestination> = {}): BackupDestination {
  return { id, path, label: id, type: 'local', retentionDays: 30, enabled: true, lastBackupAt: null, lastBackupError: null, ...fields };
}

function store(list: BackupDestination[]): void {
  localStorage.setItem(BACKUP_DESTINATIONS_KEY, JSON.stringify(list));
}

const backups = (dir: string) => readdirSync(dir).filter((n) => n.endsWith('.morvid')).sort();

/** An old backup file: a name dated `ageDays` back, or `name` with its modification time set back. */
function oldFile(dir: string, ageDays: number, name?: string): string {
  const at = new Date(Date.now() - ageDays * DAY);
  const two = (n: number) => String(n).padStart(2, '0');
  const file = name ?? `morvid-backup-${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}-101500.morvid`;
  const full = join(dir, file);
  writeFileSync(full, 'old');
  if (name) utimesSync(full, at, at);
  return file;
}

beforeEach(async () => {
  shell = installNodeShell();
  localStorage.clear();
  await new Promise<void>((resolve) => {
    const r = indexedDB.deleteDatabase(CATALOG_DATABASE_NAME);
    r.onsuccess = r.onerror = r.onblocked = () => resolve();
  });
  db = await createClinicDatabase(PASSWORD, { name: `dest${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await db.patients.bulkInsert([samplePatient('p-1'), samplePatient('p-2')]);
  sessionDbPassword.next(PASSPHRASE);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});

afterEach(async () => {
  sessionDbPassword.next(null);
  releaseBackupOperation('backup');
  releaseBackupOperation('restore');
  await db.close();
  for (const name of readdirSync(shell.root)) chmodSync(join(shell.root, name), 0o755);
  shell.dispose();
  vi.restoreAllMocks();
});

describe('classifyDestinationPath', () => {
  it.each([
    ['E:\\Backups', 'usb'],
    ['E:/Backups', 'local'],
    ['C:\\Users\\clinic\\Backups', 'local'],
    ['\\\\server\\share', 'network'],
    ['//server/share', 'network'],
    ['smb://server/share', 'network'],
    ['/Volumes/STICK/backups', 'usb'],
    ['/media/clinic/STICK', 'usb'],
    ['/run/media/clinic/STICK', 'usb'],
    ['/home/clinic/Documents/Morvid/backups', 'local'],
  ])('%s is %s', (p, type) => expect(classifyDestinationPath(p)).toBe(type));
});

describe('destinations list', () => {
  it('refuses an empty path and a read-only folder with a clear reason, and leaves no probe behind', async () => {
    expect(await validateBackupDestination('  ')).toEqual({ ok: false, reason: 'backup.error.destinationEmpty' });
    expect(await validateBackupDestination(folder('ro', 0o555))).toEqual({ ok: false, reason: 'backup.error.destinationNotWritable' });
    await expect(addBackupDestination(join(shell.root, 'ro'), 'ro')).rejects.toThrow('backup.error.destinationNotWritable');
    const ok = folder('ok');
    const added = await addBackupDestination(ok, 'ok');
    expect(added).toMatchObject({ path: ok, type: 'local', retentionDays: 30, enabled: true, lastBackupAt: null, lastBackupError: null });
    expect(added.id).toMatch(/^[0-9a-f]{8}$/);
    expect(readdirSync(ok)).toEqual([]);
    expect(getBackupDestinations()).toHaveLength(1);
  });

  it('creates the default folder once and finds it again', async () => {
    const first = await ensureDefaultBackupDestination();
    expect(first).toMatchObject({ label: 'Local Backups', type: 'local', path: join(shell.documents, 'Morvid', 'backups') });
    expect(existsSync(first.path)).toBe(true);
    expect((await ensureDefaultBackupDestination()).id).toBe(first.id);
    expect(getBackupDestinations()).toHaveLength(1);
  });

  it('reads anything but an array as an empty list', () => {
    for (const stored of ['{"a":1}', 'not json', '42']) {
      localStorage.setItem(BACKUP_DESTINATIONS_KEY, stored);
      expect(getBackupDestinations()).toEqual([]);
    }
  });
});

describe('writeBackupToDestinations', () => {
  it('writes once and copies; a failing folder is recorded, keeps its old files, and only written folders are pruned', async () => {
    const a = folder('a');
    const b = folder('b');
    const oldA = oldFile(a, 40);
    const oldB = oldFile(b, 40);
    const list = [destination('aaaa0001', a), destination('bbbb0002', b)];
    store(list);
    await catalogue(a, oldA, Date.now() - 40 * DAY);
    await catalogue(b, oldB, Date.now() - 40 * DAY);
    chmodSync(a, 0o555);
    const results = await writeBackupToDestinations(db, list);
    expect(results[0]).toMatchObject({ destinationId: 'aaaa0001', ok: false });
    expect(results[0].error).toMatch(/EACCES/);
    expect(results[1]).toEqual({ destinationId: 'bbbb0002', label: 'bbbb0002', ok: true });
    const [storedA, storedB] = getBackupDestinations();
    expect(storedA.lastBackupError).toMatch(/EACCES/);
    expect(storedB.lastBackupAt).toBeGreaterThan(0);
    expect(storedB.lastBackupError).toBeNull();
    const catalog = await listCatalogEntries();
    expect(catalog[0].path).toBe(join(b, backups(b).find((n) => n !== oldB)!));
    expect(catalog.map((e) => e.path).sort()).toEqual([catalog[0].path, join(a, oldA), join(b, oldB)].sort());

    await cleanupAllDestinations(getBackupDestinations(), results);
    chmodSync(a, 0o755);
    expect(backups(a)).toEqual([oldA]);
    expect(backups(b)).not.toContain(oldB);
    expect(backups(b)).toHaveLength(1);
    // the written file is a whole backup
    const parsed = await parseBackupFile(new Uint8Array(readFileSync(join(b, backups(b)[0]))), PASSPHRASE);
    expect(parsed?.data.patients).toHaveLength(2);
  });

  it('copies the primary file to a second folder with the same name and its own catalog entry', async () => {
    const list = [destination('aaaa0001', folder('a')), destination('bbbb0002', folder('b'))];
    store(list);
    const results = await writeBackupToDestinations(db, list);
    expect(results.every((r) => r.ok)).toBe(true);
    expect(backups(list[0].path)).toEqual(backups(list[1].path));
    const catalog = await listCatalogEntries();
    expect(catalog).toHaveLength(2);
    expect(new Set(catalog.map((e) => e.sha256)).size).toBe(1);
    expect(readdirSync(list[1].path).some((n) => n.endsWith('.tmp'))).toBe(false);
  });

  it('answers every destination with its own error when none can be written, and refuses while locked', async () => {
    writeFileSync(join(shell.root, 'plain-file'), '');
    const list = [destination('aaaa0001', folder('a', 0o555)), destination('bbbb0002', join(shell.root, 'plain-file', 'x'))];
    store(list);
    const results = await writeBackupToDestinations(db, list);
    expect(results.map((r) => r.ok)).toEqual([false, false]);
    expect(results.every((r) => typeof r.error === 'string' && r.error.length > 0)).toBe(true);
    expect(await writeBackupToDestinations(db, [])).toEqual([]);
    sessionDbPassword.next(null);
    expect((await writeBackupToDestinations(db, list)).map((r) => r.error)).toEqual(['backup.error.sessionLocked', 'backup.error.sessionLocked']);
  });
});

/** Catalogues a file as this program's own backup, as the writer does. */
async function catalogue(dir: string, name: string, createdAt = Date.now()): Promise<void> {
  await addCatalogEntry({
    path: join(dir, name),
    sha256: '0'.repeat(64),
    sizeBytes: 3,
    createdAt,
    location: 'native',
    migrationContext: { fromSchemaVersion: 0, toSchemaVersion: 0, appVersionAtBackup: 'test' },
  });
}

describe('cleanupOldBackups', () => {
  it('prunes only catalogued backups this program named, by the date in the name, and not at all with retention 0', async () => {
    const dir = folder('r');
    const datedOld = oldFile(dir, 31); // recent modification time, old name
    const datedNew = oldFile(dir, 2);
    const undatedOld = oldFile(dir, 45, 'clinic-copy.morvid');
    const undatedNew = oldFile(dir, 1, 'clinic-copy-2.morvid');
    // A backup with the program's name pattern that the clinic copied in by hand (not catalogued).
    const manualOld = 'morvid-backup-2020-03-04-090000.morvid';
    writeFileSync(join(dir, manualOld), 'old');
    for (const name of [datedOld, datedNew, undatedOld]) await catalogue(dir, name);
    writeFileSync(join(dir, 'notes.txt'), 'not a backup');
    expect(await cleanupOldBackups(destination('x', dir, { retentionDays: 0 }))).toEqual({ deleted: [], kept: [], errors: [] });
    const result = await cleanupOldBackups(destination('x', dir));
    expect(result.deleted.map((p) => p.slice(dir.length + 1))).toEqual([datedOld]);
    expect(backups(dir)).toEqual([datedNew, manualOld, undatedNew, undatedOld].sort());
    expect(existsSync(join(dir, 'notes.txt'))).toBe(true);
    expect((await listCatalogEntries()).map((e) => e.path)).not.toContain(join(dir, datedOld));
  });

  it("keeps a destination's catalogue entries past the catalogue's window so retention can still find them", async () => {
    const dir = folder('g');
    const elsewhere = folder('elsewhere');
    const old = Date.now() - 400 * DAY;
    store([destination('aaaa0001', dir)]);
    await catalogue(dir, 'morvid-backup-2020-01-01-101500.morvid', old);
    await catalogue(elsewhere, 'morvid-backup-2020-01-01-101500.morvid', old);
    expect(await collectCatalogGarbage()).toBe(1);
    expect((await listCatalogEntries()).map((e) => e.path)).toEqual([join(dir, 'morvid-backup-2020-01-01-101500.morvid')]);
  });
});

describe('automatic backup', () => {
  it('does nothing at 23 hours, backs up once at 25 hours and stores the time', async () => {
    const dir = folder('auto');
    store([destination('aaaa0001', dir)]);
    localStorage.setItem(AUTO_BACKUP_LAST_KEY, String(Date.now() - 23 * 3_600_000));
    expect(await runAutoBackup(db, true)).toBe('not-due');
    expect(backups(dir)).toEqual([]);
    localStorage.setItem(AUTO_BACKUP_LAST_KEY, String(Date.now() - 25 * 3_600_000));
    const before = Date.now();
    expect(await runAutoBackup(db, true)).toBe('done');
    expect(backups(dir)).toHaveLength(1);
    expect(Number(localStorage.getItem(AUTO_BACKUP_LAST_KEY))).toBeGreaterThanOrEqual(before);
    expect(isAutoBackupDue()).toBe(false);
  });

  it('counts one good folder of two as done, stays due when both fail, and refuses while the slot is held', async () => {
    store([destination('aaaa0001', folder('a', 0o555)), destination('bbbb0002', folder('b'))]);
    expect(await runAutoBackup(db, true)).toBe('done');
    localStorage.removeItem(AUTO_BACKUP_LAST_KEY);
    store([destination('aaaa0001', join(shell.root, 'a')), destination('bbbb0002', folder('c', 0o555))]);
    expect(await runAutoBackup(db, true)).toBe('all-failed');
    expect(localStorage.getItem(AUTO_BACKUP_LAST_KEY)).toBeNull();
    acquireBackupOperation('restore');
    expect(await runAutoBackup(db, true)).toBe('busy');
  });

  it('treats an unreadable stored time as due, and outside the shell records no backup time', async () => {
    localStorage.setItem(AUTO_BACKUP_LAST_KEY, 'yesterday');
    expect(isAutoBackupDue()).toBe(true);
    expect(await runAutoBackup(db, false)).toBe('browser');
    expect(localStorage.getItem(AUTO_BACKUP_LAST_KEY)).toBe('yesterday');
  });
});

describe('runBackupGate', () => {
  it('answers fresh without writing when any destination, also a disabled one, backed up after the session start', async () => {
    const dir = folder('g');
    store([destination('aaaa0001', dir, { enabled: false, lastBackupAt: 2000 }), destination('bbbb0002', dir, { lastBackupAt: 500 })]);
    const backup = vi.fn(async () => undefined);
    expect(await runBackupGate(db, { sessionStartTs: 1000 }, backup)).toEqual({ allowed: true, reason: 'fresh', backupTimestamp: 2000 });
    expect(backup).not.toHaveBeenCalled();
  });

  it('writes to the override destination even when fresh, and records its time', async () => {
    const dir = folder('g');
    store([destination('aaaa0001', dir, { lastBackupAt: Date.now() })]);
    const result = await runBackupGate(db, { sessionStartTs: 0, destinationOverride: 'aaaa0001' });
    expect(result).toMatchObject({ allowed: true, reason: 'created' });
    expect(backups(dir)).toHaveLength(1);
    expect(await listCatalogEntries()).toEqual([]);
  });

  it('fails with backup.locked while locked and backup.gateBusy while a restore holds the slot', async () => {
    store([destination('aaaa0001', folder('g'))]);
    sessionDbPassword.next(null);
    const locked = await runBackupGate(db, { sessionStartTs: Date.now() });
    expect(locked).toMatchObject({ allowed: false, reason: 'failed' });
    expect(locked.allowed === false && locked.error.message).toBe(GATE_LOCKED);
    sessionDbPassword.next(PASSPHRASE);
    acquireBackupOperation('restore');
    const busy = await runBackupGate(db, { sessionStartTs: Date.now() });
    expect(busy.allowed === false && busy.error.message).toBe(GATE_BUSY);
    releaseBackupOperation('restore');
    await defaultGateBackup(db, {});
    expect(updateBackupDestination('aaaa0001', {})?.lastBackupAt).toBeGreaterThan(0);
  });
});

describe('backupHealth', () => {
  const now = 10 * DAY;
  it.each([
    [[], 'unknown'],
    [[{ lastBackupAt: null }], 'unknown'],
    [[{ lastBackupAt: now - 3_600_000 }], 'good'],
    [[{ lastBackupAt: now - 30 * 3_600_000 }], 'warning'],
    [[{ lastBackupAt: now - 4 * DAY }], 'critical'],
    [[{ lastBackupAt: now - 4 * DAY }, { lastBackupAt: now - 1000, enabled: false }], 'critical'],
  ])('%j is %s', (fields, health) => {
    const list = (fields as Partial<BackupDestination>[]).map((f, i) => destination(`d${i}`, '/x', f));
    expect(backupHealth(list, true, now)).toBe(health);
  });
  it('is unknown outside the shell', () => expect(backupHealth([destination('d', '/x', { lastBackupAt: now })], false, now)).toBe('unknown'));
});
