// @vitest-environment jsdom
// The migration dialog's error and retry phases on a real clinic database left at an old schema
// version: a pre-migration backup that cannot be written (thrown as null: the raw error box), a
// collection whose migrated records cannot be written (the database's error code, the failing
// collection, the diagnostic copied), Retry writing a new backup and finishing the migration, and
// Retry after the collections were migrated meanwhile finishing without a new backup. Nothing of
// a collection is migrated before its backup succeeded, and every record comes out once. The
// pre-flight's record count in Arabic takes its plural form.
import 'fake-indexeddb/auto';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { newRxError, type RxStorage } from 'rxdb';
import { i18n, initI18n } from '../../src/i18n';
import { MigrationDialog } from '../../src/components/migration/MigrationDialog';
import type { ClinicDatabase } from '../../src/db/collections';
import { CATALOG_DATABASE_NAME, listCatalogEntries } from '../../src/lib/backup/catalog';
import { writePreMigrationBackup } from '../../src/lib/backup/preMigrationBackup';
import { CHECKPOINT_DATABASE_NAME } from '../../src/lib/migration/checkpoint';
import { createMigrationEngine } from '../../src/lib/migration/engine';
import { collectionsNeedingMigration } from '../../src/lib/migration/migrationRun';
import { setNumberingSystem } from '../../src/lib/preferences/numberingSystem';
import { baseMemoryStorage, catalogued, deleteIdb, oldPatient, openClinic, PASSWORD, storedDocs, writeOldDatabase } from './fixture';

vi.mock('../../src/lib/backup/preMigrationBackup', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/lib/backup/preMigrationBackup')>();
  return { ...real, writePreMigrationBackup: vi.fn(real.writePreMigrationBackup) };
});

let open: ClinicDatabase | null = null;
beforeAll(async () => {
  initI18n();
  await i18n.changeLanguage('en');
});
beforeEach(async () => {
  await deleteIdb(CHECKPOINT_DATABASE_NAME);
  await deleteIdb(CATALOG_DATABASE_NAME);
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  // The browser's backup is saved through a link's download; jsdom cannot navigate.
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {});
});
afterEach(async () => {
  cleanup();
  await open?.close();
  open = null;
  vi.mocked(writePreMigrationBackup).mockClear();
  vi.restoreAllMocks();
});

const PATIENTS = 30;

async function oldClinic(base: RxStorage<unknown, unknown> = baseMemoryStorage()): Promise<ClinicDatabase> {
  const name = `mdlg${Math.random().toString(36).slice(2, 8)}`;
  await writeOldDatabase(name, base, { patients: { version: 2, docs: Array.from({ length: PATIENTS }, (_, i) => oldPatient(i)) } });
  open = await openClinic(name, base);
  expect(await collectionsNeedingMigration(open)).toEqual(['patients']);
  return open;
}

function showDialog(db: ClinicDatabase) {
  const onComplete = vi.fn();
  render(<MigrationDialog db={db} collections={[{ name: 'patients' }]} clinicPassword={PASSWORD} onComplete={onComplete} />);
  return onComplete;
}

const phase = () => screen.getByTestId('migration-dialog').getAttribute('data-phase');

async function startWithConsent() {
  fireEvent.click(await screen.findByTestId('migration-consent'));
  fireEvent.click(screen.getByTestId('migration-start'));
}

async function reachPhase(expected: string) {
  await waitFor(() => expect(phase()).toBe(expected), { timeout: 30_000 });
}

/** The clinic's storage, whose patients at the current version cannot be written while `broken.on` is set (a storage fault). */
function breakableStorage(base: RxStorage<unknown, unknown>, broken: { on: boolean }): RxStorage<unknown, unknown> {
  return Object.assign({}, base, {
    async createStorageInstance(params: { collectionName: string; schema: { version: number } }) {
      const instance = (await base.createStorageInstance(params as never)) as unknown as Record<string, unknown>;
      if (params.collectionName !== 'patients' || params.schema.version < 3) return instance;
      return new Proxy(instance, {
        get(obj, prop) {
          const value = Reflect.get(obj, prop, obj) as unknown;
          if (prop === 'bulkWrite') {
            return async (...args: unknown[]) => {
              // The database layer's own error, with its code and the record it refused.
              if (broken.on) throw newRxError('SNH', { id: 'p-000007' } as never);
              return (value as (...a: unknown[]) => Promise<unknown>).apply(obj, args);
            };
          }
          return typeof value === 'function' ? (value as (...a: unknown[]) => unknown).bind(obj) : value;
        },
      });
    },
  }) as RxStorage<unknown, unknown>;
}

describe('the migration dialog', () => {
  it('shows a backup failure thrown as null in the raw error box, migrates nothing, and Retry writes a backup and migrates', async () => {
    const db = await oldClinic();
    vi.mocked(writePreMigrationBackup).mockImplementationOnce(() => Promise.reject(null));
    const onComplete = showDialog(db);
    await startWithConsent();
    await reachPhase('error');
    expect(screen.getByTestId('migration-raw-error').textContent).toContain('<thrown=null>');
    expect(screen.queryByTestId('migration-error-details')).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe('Preparing your data hit an error.');
    expect(await collectionsNeedingMigration(db)).toEqual(['patients']);
    expect(await listCatalogEntries()).toEqual([]);

    fireEvent.click(screen.getByTestId('migration-retry'));
    await reachPhase('done');
    expect(onComplete).toHaveBeenCalledOnce();
    expect(writePreMigrationBackup).toHaveBeenCalledTimes(2);
    expect(await listCatalogEntries()).toHaveLength(1);
    expect(await collectionsNeedingMigration(db)).toEqual([]);
    const stored = await storedDocs(db, 'patients');
    expect(stored.filter((d) => !d._deleted)).toHaveLength(PATIENTS);
  });

  it('shows a collection whose records cannot be written with its error code and record, copies the diagnostic, and Retry finishes it', async () => {
    const broken = { on: false };
    const db = await oldClinic(breakableStorage(baseMemoryStorage(), broken));
    const real = vi.mocked(writePreMigrationBackup).getMockImplementation()!;
    // The fault comes after the backup was written: the migration itself fails.
    vi.mocked(writePreMigrationBackup).mockImplementationOnce(async (...args) => {
      const entry = await real(...args);
      broken.on = true;
      return entry;
    });
    const copied: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text: string) => void copied.push(text) }, configurable: true });
    const onComplete = showDialog(db);
    await startWithConsent();
    await reachPhase('error');
    const details = screen.getByTestId('migration-error-details');
    expect(details.textContent).toContain('Error codeSNH');
    expect(details.textContent).toContain('Failing collectionpatients');
    expect(details.textContent).toContain('Failing documentp-000007');
    expect(screen.getByText('View error reference').getAttribute('href')).toMatch(/#SNH$/);
    expect(screen.queryByTestId('migration-raw-error')).toBeNull();
    // The old records are all there still, none migrated twice or lost.
    expect(await collectionsNeedingMigration(db)).toEqual(['patients']);

    fireEvent.click(screen.getByTestId('migration-copy'));
    await waitFor(() => expect(screen.getByTestId('migration-copy').textContent).toBe('Copied'));
    expect(JSON.parse(copied[0])).toMatchObject({ errorCode: 'SNH', failingCollection: 'patients', failingDocumentId: 'p-000007', schemaVersion: db.patients.schema.version });

    broken.on = false;
    fireEvent.click(screen.getByTestId('migration-retry'));
    await reachPhase('done');
    expect(onComplete).toHaveBeenCalledOnce();
    expect(writePreMigrationBackup).toHaveBeenCalledTimes(2);
    expect(await collectionsNeedingMigration(db)).toEqual([]);
    const live = (await storedDocs(db, 'patients')).filter((d) => !d._deleted);
    expect(new Set(live.map((d) => d.id)).size).toBe(PATIENTS);
    expect(live).toHaveLength(PATIENTS);
  });

  it('finishes on Retry without a new backup when the collections were migrated meanwhile', async () => {
    const db = await oldClinic();
    vi.mocked(writePreMigrationBackup).mockImplementationOnce(() => Promise.reject(new Error('the backup folder cannot be written')));
    const onComplete = showDialog(db);
    await startWithConsent();
    await reachPhase('error');
    expect(screen.getByTestId('migration-raw-error').textContent).toContain('the backup folder cannot be written');
    // Another window of the program ran the migration meanwhile.
    await createMigrationEngine(db, ['patients'], { backup: await catalogued(), sourceVersions: { patients: 2 } }).start();
    expect(await collectionsNeedingMigration(db)).toEqual([]);

    await act(async () => {
      fireEvent.click(screen.getByTestId('migration-retry'));
    });
    await reachPhase('done');
    expect(onComplete).toHaveBeenCalledOnce();
    expect(writePreMigrationBackup).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('migration-done').textContent).toContain('Your data is ready');
  });

  it('counts the records of the pre-flight with the Arabic plural forms, in the chosen digits', async () => {
    const db = await oldClinic();
    await act(() => i18n.changeLanguage('ar'));
    setNumberingSystem('arab');
    try {
      showDialog(db);
      await waitFor(() => expect(screen.getByTestId('migration-safeguards').textContent).toContain('٣٠ سجلًا على هذا الجهاز'));
    } finally {
      setNumberingSystem('latn');
      await act(() => i18n.changeLanguage('en'));
    }
  });
});
