/**
 * Hands the clinic database the conflict handler of each replicated collection before it opens.
 * Only patients gets the blind-index key (derived from the database password; none without one),
 * with which a merged patient's duplicate-detection hash is recomputed. Loading this module
 * registers the factory; the start-up imports it through the sync runtime.
 */

import { registerConflictHandlerFactory, type CollectionConflictHandler } from '../../../db';
import { deriveDedupHmacKey } from '../../dedup/blindIndex';
import { isBlankPassword } from '../../keys/keyMaterial';
import { createConflictHandler } from './conflictMerge';

registerConflictHandlerFactory(async ({ collection, deviceId, userId, password }) => {
  const dedupKey = collection === 'patients' && !isBlankPassword(password) ? await deriveDedupHmacKey(password) : null;
  return createConflictHandler(collection, deviceId, userId, dedupKey) as unknown as CollectionConflictHandler;
});
