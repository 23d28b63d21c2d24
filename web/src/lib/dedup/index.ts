/** Duplicate detection: the blind index and its back-fill, the hash look-up and the fuzzy matcher. */

export * from './blindIndex';
export { backfillDedupKeyHashes, BACKFILL_BATCH } from './backfill';
export { findCandidatesByHash } from './candidates';
export * from './matcher';
