/**
 * The technical details a user can copy when the database fails: from the boot smoke test's
 * diagnostic screen and from the migration dialog's error phase. They carry what identifies the
 * fault (error code, query or collection, document id) and never document contents: a database
 * error's message can quote a whole record, so only its first line before any parameter dump is
 * kept, and its parameters are left out.
 */

const ERROR_REFERENCE_BASE = 'https://rxdb.info/errors.html';
const MAX_MESSAGE_LENGTH = 300;

/** The public reference entry of a database error code. */
export function errorReferenceUrl(code: string): string {
  return `${ERROR_REFERENCE_BASE}#${encodeURIComponent(code)}`;
}

export function databaseErrorCode(error: unknown): string | null {
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' && code !== '' ? code : null;
}

/** The message of an error without whatever data it quotes. */
export function safeErrorMessage(error: unknown): string | null {
  let message: string | null = null;
  if (error instanceof Error) message = error.message;
  else if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    message = (error as { message: string }).message;
  } else if (error !== null && error !== undefined) message = String(error);
  if (message === null) return null;
  const cut = message.split(/\n\s*Parameters:/)[0].split('\n').find((line) => line.trim() !== '') ?? '';
  const line = cut.trim();
  return line.length > MAX_MESSAGE_LENGTH ? `${line.slice(0, MAX_MESSAGE_LENGTH)}…` : line;
}

/** The diagnostic screen's copy: queryName, code, message, timestamp. */
export function smokeDiagnosticText(queryName: string | null, error: unknown, now: Date = new Date()): string {
  return JSON.stringify(
    { queryName: queryName ?? null, code: databaseErrorCode(error), message: safeErrorMessage(error), timestamp: now.toISOString() },
    null,
    2,
  );
}

export interface MigrationDiagnosticInput {
  error: unknown;
  collection: string | null;
  appVersion: string;
  schemaVersion: number | null;
}

function failingDocumentId(error: unknown): string | null {
  const parameters = typeof error === 'object' && error !== null ? (error as { parameters?: unknown }).parameters : undefined;
  const id = typeof parameters === 'object' && parameters !== null ? (parameters as { id?: unknown }).id : undefined;
  return typeof id === 'string' ? id : null;
}

/** The migration dialog's copy, in its fixed key order. */
export function migrationDiagnosticText(input: MigrationDiagnosticInput, now: Date = new Date()): string {
  const code = databaseErrorCode(input.error);
  return JSON.stringify(
    {
      errorCode: code,
      errorMessage: input.error ? safeErrorMessage(input.error) : null,
      errorParameters: null,
      failingCollection: input.collection,
      failingDocumentId: failingDocumentId(input.error),
      appVersion: input.appVersion,
      schemaVersion: input.schemaVersion,
      timestamp: now.toISOString(),
      errorReference: code ? errorReferenceUrl(code) : null,
    },
    null,
    2,
  );
}

/** What the error phase shows of a failure that is not a database error. */
export function rawErrorMessage(thrown: unknown): string {
  if (thrown === null) return '<thrown=null>';
  if (thrown === undefined) return '<thrown=undefined (a command rejected without an error body)>';
  if (thrown instanceof Error) return thrown.message === '' ? '<empty Error.message>' : thrown.message;
  let json: string;
  try {
    json = JSON.stringify(thrown) ?? '(unstringifiable)';
  } catch {
    json = '(unstringifiable)';
  }
  return `<non-Error throw: ${typeof thrown}> ${json}`;
}
