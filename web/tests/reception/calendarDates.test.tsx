// @vitest-environment jsdom
// Follow-up dates are calendar dates: picked, stored, shown on the visit card and on the
// dashboard as the same day in every time zone, and the dashboard lists today's follow-ups all day
// long (whole local days, not "from the moment the page opened"). Run in three zones: west of UTC,
// Syria, and fourteen hours east.
import { screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VisitCard } from '../../src/components/visits/VisitCard';
import { VisitForm } from '../../src/components/visits/VisitForm';
import type { VisitDoc } from '../../src/db';
import { calendarDateText, calendarDateValue } from '../../src/lib/locale/calendarDate';
import { clearDateFormatsForTests } from '../../src/lib/locale/date';
import { markOnboardingCompleted } from '../../src/lib/onboarding/completion';
import { DashboardPage } from '../../src/pages/DashboardPage';
import { sampleDocs, samplePatient } from '../db/helpers';
import { deadline, openClinicDb, renderWithDb, screenTestHooks } from './harness';

const ZONES = ['America/New_York', 'Asia/Damascus', 'Pacific/Kiritimati'];
const savedZone = process.env.TZ;

screenTestHooks('en');
afterAll(() => {
  process.env.TZ = savedZone;
  clearDateFormatsForTests();
});

function visit(id: string, followUpDate: number | null, patientId = 'p1'): VisitDoc {
  return { ...(sampleDocs().visits as unknown as VisitDoc), id, patientId, followUpDate, diagnosis: `visit ${id}`, visitDate: Date.UTC(2026, 11, 1) };
}

describe.each(ZONES)('calendar dates in %s', (zone) => {
  beforeEach(() => {
    process.env.TZ = zone;
    clearDateFormatsForTests();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('a picked follow-up date reads back, in the form and on the visit card, as the same day', () => {
    const stored = calendarDateValue('2026-12-17')!;
    expect(stored).toBe(Date.UTC(2026, 11, 17));
    expect(calendarDateText(stored)).toBe('2026-12-17');
    expect(calendarDateValue('2026-02-30')).toBeNull();

    const { unmount } = renderWithDb(null as never, <VisitForm patientId="p1" submitLabel="save" defaultValues={{ followUpDate: stored }} onSubmit={() => undefined} />);
    expect((screen.getByTestId('visit-followUp') as HTMLInputElement).value).toBe('2026-12-17');
    unmount();

    renderWithDb(null as never, <VisitCard visit={visit('v1', stored)} onEdit={() => undefined} onDelete={() => undefined} onPrint={() => undefined} />);
    expect(screen.getByTestId('visit-card').textContent).toContain('December 17, 2026');
  });

  it.each([
    ['a minute after midnight', 0, 1],
    ['in the evening', 23, 30],
  ])("the dashboard lists today's follow-up %s, and shows its date", async (_when, hour, minute) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 11, 17, hour, minute));
    markOnboardingCompleted();
    const db = await openClinicDb();
    await db.patients.insert(samplePatient('p1', { fullName: 'Huda Saleh' }) as never);
    await db.visits.bulkInsert([visit('v-yesterday', Date.UTC(2026, 11, 16)), visit('v-today', Date.UTC(2026, 11, 17)), visit('v-tomorrow', Date.UTC(2026, 11, 18))] as never);
    renderWithDb(
      db,
      <MemoryRouter>
        <DashboardPage />
      </MemoryRouter>,
    );
    const card = await screen.findByTestId('follow-ups-card');
    await waitFor(() => expect(within(card).getAllByTestId('follow-up')).toHaveLength(2), deadline);
    const dates = within(card).getAllByTestId('follow-up-date').map((d) => d.textContent);
    expect(dates).toEqual(['December 17', 'December 18']);
  });
});
