/**
 * How a failed write of the scheduling screens is reported: one info line with the operation's
 * context and the error under "err", and an error toast (the write-block text when the write was
 * refused for a schema-version mismatch, the record-gone text when it was deleted meanwhile,
 * otherwise the generic one).
 */

import { toast } from 'sonner';
import { i18n } from '../../i18n';
import { saveFailureKey } from '../forms/saveFailure';
import { errorMessage } from '../log';

export function reportWriteFailure(context: string, err: unknown, fallbackKey = 'errors.generic'): void {
  console.info('[Morvid]', { context, err: errorMessage(err) });
  toast.error(i18n.t(saveFailureKey(err, fallbackKey)));
}
