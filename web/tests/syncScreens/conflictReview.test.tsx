// @vitest-environment jsdom
// A conflicting edit that waits for a person is seen where staff work: the header's sync chip shows
// how many wait and opens the review screen; each card names the record, whose it is, and the
// field by their labels, in Arabic and in English.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { DatabaseContext, CLOSED_DATABASE } from '../../src/lib/dbContext';
import { ConflictReviewQueue } from '../../src/components/sync/ConflictReviewQueue';
import { SyncChip } from '../../src/components/sync/SyncChip';
import type { ClinicDatabase } from '../../src/db';
import { i18n, initI18n } from '../../src/i18n';
import { queueFieldConflict, resetConflictQueueForTests } from '../../src/lib/sync/conflicts/conflictQueue';
import { memoryClinicDatabase } from '../../src/lib/sync/monitors/fakeShell';
import { sampleDocs } from '../db/helpers';

let db: ClinicDatabase;
const PATIENT = 'أحمد محمد';

beforeAll(async () => {
  initI18n();
  db = await memoryClinicDatabase();
  const docs = sampleDocs();
  await db.patients.insert({ ...docs.patients, id: 'p-9', fullName: PATIENT } as never);
  await db.visits.insert({ ...docs.visits, id: 'v-9', patientId: 'p-9' } as never);
});
afterAll(async () => db.close());
beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  resetConflictQueueForTests();
});
afterEach(() => {
  cleanup();
  resetConflictQueueForTests();
  vi.restoreAllMocks();
});

const waitAReview = () => act(() => void queueFieldConflict('visits', 'v-9', 'diagnosis', 'ربو', 'التهاب', 2, 1, 'dev-a', 'user-a'));

describe('a review waiting', () => {
  it.each([
    ['en', '1 to review'],
    ['ar', 'تعارض واحد للمراجعة'],
  ])('the sync chip shows the count and opens the review screen (%s)', async (language, text) => {
    await i18n.changeLanguage(language);
    render(
      <MemoryRouter initialEntries={['/']}>
        <Routes>
          <Route path="/" element={<SyncChip />} />
          <Route path="/conflicts" element={<p data-testid="review-screen" />} />
        </Routes>
      </MemoryRouter>,
    );
    expect(screen.queryByTestId('sync-chip-reviews')).toBeNull();
    await waitAReview();
    const link = await screen.findByTestId('sync-chip-reviews');
    expect(link.textContent).toBe(text);
    fireEvent.click(link);
    await screen.findByTestId('review-screen');
  });

  it.each([
    ['en', 'Visit', 'Diagnosis'],
    ['ar', 'زيارة', 'التشخيص'],
  ])('its card names the patient, the record and the field by their labels (%s)', async (language, record, field) => {
    await i18n.changeLanguage(language);
    await waitAReview();
    render(
      <DatabaseContext.Provider value={{ ...CLOSED_DATABASE, db, isOpen: true, isReady: true }}>
        <ConflictReviewQueue />
      </DatabaseContext.Provider>,
    );
    expect(screen.getByTestId('conflict-record').textContent).toBe(record);
    expect(screen.getByTestId('conflict-field').textContent).toBe(field);
    await waitFor(() => expect(screen.getByTestId('conflict-subject').textContent).toContain(PATIENT));
    expect(screen.getByTestId('conflict-card').textContent).not.toContain('visits');
    expect(screen.getByTestId('conflict-card').textContent).not.toContain('diagnosis');
  });
});
