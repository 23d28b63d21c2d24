/**
 * Indexes the IndexedDB storage keeps beyond those the collection schemas list, for the screens'
 * queries that no schema index serves. They live at the storage level only: the collection schemas
 * (and so their versions, their stored hashes and what the hub compares) stay as they are, and an
 * existing store gains them when it is next opened. Each index starts with `_deleted` and ends with
 * the primary key, like those the database library derives from a schema.
 *
 * The screens' list and count queries and the index that serves each (schema index unless marked):
 * - patients, live, newest `createdAt` first, pages of 50: [_deleted, createdAt, id], walked backwards;
 *   their live count: kept by the storage (indexedStorage.ts);
 * - patients deleted within 30 days, newest `updatedAt` first: [_deleted, updatedAt, id], backwards;
 * - one patient's visits, newest `visitDate` first: [_deleted, patientId, visitDate, id], backwards;
 * - today's visits counted by `visitDate`: [_deleted, visitDate, id];
 * - the 100 newest visits (global search): [_deleted, createdAt, id] (storage);
 * - the next 5 follow-ups by `followUpDate` at or after now: [_deleted, followUpDate, id] (storage;
 *   a visit without a follow-up has no entry, which no such query wants);
 * - appointments in a time window (calendar, day list, dashboard, reminders), with or without
 *   doctor or status: [_deleted, startTime, id] (storage), [_deleted, status, startTime, id] (storage)
 *   where the status is fixed, [_deleted, doctorId, startTime, id] (storage) where the doctor is;
 * - one patient's appointments, latest `startTime` first: [_deleted, patientId, startTime, id] (storage);
 * - the 100 latest appointments (global search): [_deleted, startTime, id] (storage), backwards.
 */

import type { ClinicCollectionName } from './collections';

export const STORAGE_INDEXES: Partial<Record<ClinicCollectionName, readonly (readonly string[])[]>> = {
  visits: [
    ['_deleted', 'createdAt', 'id'],
    ['_deleted', 'followUpDate', 'id'],
  ],
  appointments: [
    ['_deleted', 'startTime', 'id'],
    ['_deleted', 'status', 'startTime', 'id'],
    ['_deleted', 'doctorId', 'startTime', 'id'],
    ['_deleted', 'patientId', 'startTime', 'id'],
  ],
};

/**
 * Indexes of the collection schemas (in the form the database library gives them: `_deleted` first,
 * the primary key last) that the IndexedDB storage does not keep: no query of the
 * program is served by them (every document of a clinic shares its clinicId, so an index that
 * begins with it narrows nothing, and one patient's visits are read by [patientId, visitDate]).
 * In the desktop program's engine an index entry costs about 470 bytes, more than the stored
 * document's share of most fields: these three cost 190 bytes a patient and 940 bytes a visit
 * pair, with nothing bought. A store made with them loses them when it is next opened; the
 * schemas (their versions, hashes, what the hub compares) stay as they are.
 */
export const STORAGE_DROPPED_INDEXES: Partial<Record<ClinicCollectionName, readonly (readonly string[])[]>> = {
  patients: [['_deleted', 'clinicId', 'id']],
  visits: [
    ['_deleted', 'clinicId', 'id'],
    ['_deleted', 'clinicId', 'patientId', 'id'],
  ],
};
