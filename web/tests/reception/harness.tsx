// Shared set-up of the reception screen tests: an encrypted clinic database in memory, the
// screens rendered inside its context with the translations, and the search index worker's logic
// run in the page.
import { cleanup, render, type RenderResult } from '@testing-library/react';
import type { ReactElement, ReactNode } from 'react';
import { afterAll, afterEach, beforeAll, vi } from 'vitest';
import { CLOSED_DATABASE, DatabaseContext, type DatabaseContextValue } from '../../src/lib/dbContext';
import { createClinicDatabase } from '../../src/db/database';
import type { ClinicDatabase } from '../../src/db';
import { i18n, initI18n } from '../../src/i18n';
import { SearchIndexWorkerCore } from '../../src/lib/search/searchIndex';
import { setSearchWorkerFactoryForTests, type SearchWorkerLike } from '../../src/lib/search/useSearchWorker';
import type { SearchWorkerReply } from '../../src/lib/search/protocol';
import { memoryStorage, PASSWORD, sampleDocs } from '../db/helpers';

export const CLINIC = 'mv-ABCD-EFGH-JKMN';
export const deadline = { timeout: 10_000 };

let seq = 0;
const opened: ClinicDatabase[] = [];

afterEach(async () => {
  while (opened.length > 0) await opened.pop()!.remove();
});

/** A fresh clinic database, removed after the test. */
export async function openClinicDb(): Promise<ClinicDatabase> {
  const db = await createClinicDatabase(PASSWORD, { name: `reception${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  opened.push(db);
  return db;
}

/** The worker's logic behind the worker interface, replying asynchronously like a real worker. */
export function inPageSearchWorker(): SearchWorkerLike {
  const core = new SearchIndexWorkerCore();
  const worker: SearchWorkerLike = {
    onmessage: null,
    onerror: null,
    postMessage(request) {
      const reply = core.handle(structuredClone(request));
      if (reply) setTimeout(() => worker.onmessage?.({ data: reply } as MessageEvent<SearchWorkerReply>), 0);
    },
    terminate() {},
  };
  return worker;
}

/** The hooks of a screen test file: translations in `language`, the in-page search worker, clean-up after each test. */
export function screenTestHooks(language: 'ar' | 'en' = 'en'): void {
  beforeAll(() => {
    startI18n(language);
    setSearchWorkerFactoryForTests(inPageSearchWorker);
  });
  afterAll(() => setSearchWorkerFactoryForTests(null));
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });
}

export function startI18n(language: 'ar' | 'en' = 'en'): void {
  initI18n();
  void i18n.changeLanguage(language);
}

export function contextOf(db: ClinicDatabase, extra: Partial<DatabaseContextValue> = {}): DatabaseContextValue {
  return { ...CLOSED_DATABASE, db, isOpen: true, isReady: true, clinicId: CLINIC, ...extra };
}

export function DbProvider({ db, children, extra }: { db: ClinicDatabase; children: ReactNode; extra?: Partial<DatabaseContextValue> }) {
  return <DatabaseContext.Provider value={contextOf(db, extra)}>{children}</DatabaseContext.Provider>;
}

export function renderWithDb(db: ClinicDatabase, ui: ReactElement, extra?: Partial<DatabaseContextValue>): RenderResult {
  return render(ui, { wrapper: ({ children }) => <DbProvider db={db} extra={extra}>{children}</DbProvider> });
}

/** One doctor (id d1) as the booking screens need it. */
export async function addDoctor(db: ClinicDatabase, id = 'd1', fullName = 'د. سامر'): Promise<void> {
  await db.doctors.insert({ ...sampleDocs().doctors, id, fullName, specialization: 'طب عام', phone: '' } as never);
}

/** A plain copy of the stored record (null when absent or deleted). */
export async function stored<T>(collection: { findOne(id: string): { exec(): Promise<{ toJSON(): unknown } | null> } }, id: string): Promise<T | null> {
  const doc = await collection.findOne(id).exec();
  return doc ? (doc.toJSON() as T) : null;
}
