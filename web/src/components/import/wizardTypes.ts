/** The wizard's steps and the records its steps share. */

import type { ImportFileType } from '../../lib/import/fileLimits';
import type { ValidatedPatient } from '../../lib/import/rows';

export type WizardStep =
  | 'upload'
  | 'tableSelection'
  | 'mapping'
  | 'visitMapping'
  | 'validation'
  | 'review-duplicates'
  | 'diff-review'
  | 'confirm'
  | 'save-profile';

export interface LoadedFile {
  name: string;
  type: ImportFileType;
  bytes: ArrayBuffer;
  hash: string;
}

/** A valid row with its number among the mapped rows (the number its errors carried, if any). */
export interface ValidRow {
  row: number;
  patient: ValidatedPatient;
}

export interface AccessTable {
  name: string;
  rowCount: number;
  columns: string[];
}
