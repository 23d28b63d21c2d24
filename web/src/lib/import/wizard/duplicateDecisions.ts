/**
 * The duplicate review's decisions: the defaults (a high-confidence match merges with every
 * conflicting field kept as it is; any other match imports the row as a new patient, since a
 * doubtful match is more often another person than the same one), the choice of an action or of
 * one merged field, and the batch actions.
 */

import type { DuplicateMatch } from '../../dedup';
import { CONFIDENCE_FLOORS } from '../../dedup';
import type { DecisionAction, DuplicateDecision } from '../decisions';

export const MERGE_HIGH_CONFIDENCE_FLOOR = CONFIDENCE_FLOORS.high;

function existingChoices(match: DuplicateMatch, earlier?: Record<string, 'imported' | 'existing'>): Record<string, 'imported' | 'existing'> {
  const fields: Record<string, 'imported' | 'existing'> = {};
  for (const c of match.conflicts) fields[c.field] = earlier?.[c.field] ?? 'existing';
  return fields;
}

export function mergeDecision(match: DuplicateMatch, earlier?: DuplicateDecision): DuplicateDecision {
  return { importedIndex: match.importedIndex, existingPatientId: match.existingPatientId, action: 'merge', mergedFields: existingChoices(match, earlier?.mergedFields) };
}

/** The default of each match; a choice made earlier for the same row and patient stays. */
export function defaultDecisions(matches: readonly DuplicateMatch[], earlier: ReadonlyMap<number, DuplicateDecision> = new Map()): Map<number, DuplicateDecision> {
  const out = new Map<number, DuplicateDecision>();
  for (const m of matches) {
    const before = earlier.get(m.importedIndex);
    if (before && before.existingPatientId === m.existingPatientId) out.set(m.importedIndex, before);
    else out.set(m.importedIndex, m.confidenceLevel === 'high' ? mergeDecision(m) : { importedIndex: m.importedIndex, existingPatientId: m.existingPatientId, action: 'new' });
  }
  return out;
}

export function chooseAction(match: DuplicateMatch, action: DecisionAction, current?: DuplicateDecision): DuplicateDecision {
  if (action === 'merge') return mergeDecision(match, current);
  return { importedIndex: match.importedIndex, existingPatientId: match.existingPatientId, action };
}

export function chooseField(decision: DuplicateDecision, field: string, side: 'imported' | 'existing'): DuplicateDecision {
  return { ...decision, mergedFields: { ...(decision.mergedFields ?? {}), [field]: side } };
}

export type BatchAction = 'skipAll' | 'newAll' | 'mergeHighConfidence';

export function applyBatch(
  matches: readonly DuplicateMatch[],
  decisions: ReadonlyMap<number, DuplicateDecision>,
  selected: ReadonlySet<number>,
  action: BatchAction,
): Map<number, DuplicateDecision> {
  const out = new Map(decisions);
  for (const m of matches) {
    // Each action reaches the selected matches only: "select all" then "skip" leaves no match on merge.
    if (!selected.has(m.importedIndex)) continue;
    if (action === 'skipAll') out.set(m.importedIndex, chooseAction(m, 'skip'));
    if (action === 'newAll') out.set(m.importedIndex, chooseAction(m, 'new'));
    if (action === 'mergeHighConfidence' && m.confidence >= MERGE_HIGH_CONFIDENCE_FLOOR) out.set(m.importedIndex, { ...mergeDecision(m), mergedFields: existingChoices(m) });
  }
  return out;
}

export function decisionTotals(decisions: Iterable<DuplicateDecision>): { merged: number; skipped: number; replaced: number; kept: number; asNew: number } {
  const totals = { merged: 0, skipped: 0, replaced: 0, kept: 0, asNew: 0 };
  for (const d of decisions) {
    if (d.action === 'merge') totals.merged++;
    else if (d.action === 'skip') totals.skipped++;
    else if (d.action === 'replace') totals.replaced++;
    else if (d.action === 'new') totals.asNew++;
    else totals.kept++;
  }
  return totals;
}

/**
 * What the commit will write: new patients (rows without a match and rows imported as new) and
 * existing patients updated (merged or replaced); kept and skipped rows write no patient.
 */
export function plannedWrites(validCount: number, decisions: Iterable<DuplicateDecision>): { newPatients: number; updated: number; notImported: number } {
  const totals = decisionTotals(decisions);
  const decided = totals.merged + totals.skipped + totals.replaced + totals.kept;
  return { newPatients: validCount - decided, updated: totals.merged + totals.replaced, notImported: totals.skipped + totals.kept };
}

/** Matches by confidence, highest first. */
export function sortedMatches(matches: readonly DuplicateMatch[]): DuplicateMatch[] {
  return [...matches].sort((a, b) => b.confidence - a.confidence);
}
