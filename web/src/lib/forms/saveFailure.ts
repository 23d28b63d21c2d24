/**
 * Why a save of a screen failed, as the text it shows: the record was deleted meanwhile (on this
 * computer or another), writes are blocked by a schema-version mismatch, or the screen's own
 * fallback. A save that wrote nothing never closes its dialog as a success.
 */

import { writeErrorToastKey } from '../../db';

export const RECORD_GONE_KEY = 'errors.recordGone';

/** The record a save was for no longer exists (deleted on this or another computer). */
export class RecordGoneError extends Error {
  readonly collection: string;
  readonly id: string;
  constructor(collection: string, id: string) {
    super(`${collection} ${id} no longer exists`);
    this.name = 'RecordGoneError';
    this.collection = collection;
    this.id = id;
  }
}

export function isRecordGoneError(error: unknown): error is RecordGoneError {
  return error instanceof RecordGoneError;
}

/** The translation key of a failed save's message. */
export function saveFailureKey(error: unknown, fallbackKey: string): string {
  return isRecordGoneError(error) ? RECORD_GONE_KEY : writeErrorToastKey(error, fallbackKey);
}
