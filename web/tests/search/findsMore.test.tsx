// @vitest-environment jsdom
// What a receptionist types to find someone: the last three digits of the phone; a name part
// without its article ("خير" for "أبو الخير", "الرحمن" or "رحمن" for "عبد الرحمن"); a four-digit
// number that is a year of birth or the end of a phone, both found.
import { renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { buildSearchTokens, computePhoneLastFour } from '../../src/lib/normalize';
import { createPatient } from '../../src/lib/patients/patientOps';
import { usePatientSearch } from '../../src/lib/search/usePatientSearch';
import type { IndexDocument, SearchWorkerReply } from '../../src/lib/search/protocol';
import { processTerm, SearchIndexWorkerCore } from '../../src/lib/search/searchIndex';
import { CLINIC, DbProvider, deadline, openClinicDb, screenTestHooks } from '../reception/harness';

screenTestHooks('ar');

function doc(id: string, fullName: string, fatherName = '', phone = ''): IndexDocument {
  return { id, searchTokens: buildSearchTokens(fullName, fatherName), phoneLastFour: computePhoneLastFour(phone), clinicFileNumber: '' };
}

const PATIENTS = [
  doc('abu-khair', 'أبو الخير', 'سالم', '0944123456'),
  doc('abdulrahman', 'عبد الرحمن', 'خالد', '0933000456'),
  doc('khairi', 'خيري', 'علي', '0955123499'),
  doc('mona', 'منى', 'خير', '0999002019'),
];

function ids(query: string, searchType: 'name' | 'phone'): string[] {
  const c = new SearchIndexWorkerCore();
  c.handle({ type: 'build', docs: PATIENTS });
  const reply = c.handle({ type: 'search', query, options: { searchType }, requestId: '1' }) as Extract<SearchWorkerReply, { type: 'searchResult' }>;
  return [...reply.ids].sort();
}

describe('search finds', () => {
  it.each([
    ['a name part without its article', 'خير', 'name', ['abu-khair', 'khairi', 'mona']],
    ['the part with its article', 'الخير', 'name', ['abu-khair']],
    ['the second word of a compound name', 'رحمن', 'name', ['abdulrahman']],
    ['both words, one without its article', 'ابو خير', 'name', ['abu-khair']],
    ['the last three digits of a phone', '456', 'phone', ['abdulrahman', 'abu-khair']],
    ['the last three in Arabic-Indic digits', '٤٩٩', 'phone', ['khairi']],
    ['the last four', '3456', 'phone', ['abu-khair']],
  ] as [string, string, 'name' | 'phone', string[]][])('%s: %j', (_, query, type, expected) => {
    expect(ids(query, type)).toEqual(expected);
  });

  it.each([
    ['الخير', ['الخير', 'خير']],
    ['الْخَيْر', ['الخير', 'خير']],
    ['خير', 'خير'],
    ['ال', 'ال'],
    ['الم', 'الم'],
    ['Omar', 'omar'],
  ])('%j is indexed as %j', (term, terms) => expect(processTerm(term)).toEqual(terms));
});

describe('a four-digit number', () => {
  it('finds those born in that year first, then those whose phone ends with it', async () => {
    const db = await openClinicDb();
    for (const [fullName, yearOfBirth, phone] of [
      ['مولود', 2019, '0944111111'],
      ['هاتف', 1980, '0999002019'],
      ['كلاهما', 2019, '0988002019'],
      ['لا هذا ولا ذاك', 1990, '0933333333'],
    ] as const)
      await createPatient(db, CLINIC, { fullName, yearOfBirth, phone }, null);
    const { result } = renderHook(() => usePatientSearch('٢٠١٩', CLINIC), { wrapper: ({ children }) => <DbProvider db={db}>{children}</DbProvider> });
    await waitFor(() => expect(result.current.results).toHaveLength(3), deadline);
    const names = result.current.results.map((p) => p.fullName);
    expect(names.slice(0, 2).sort()).toEqual(['كلاهما', 'مولود']);
    expect(names[2]).toBe('هاتف');
    expect(result.current.searchType).toBe('year');
  });
});
