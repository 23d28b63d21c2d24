/**
 * The duplicate review's decisions: the defaults (a high-confidence match merges with every
 * conflicting field kept as it is, any other match is skipped), the choice of an action or of one
 * merged field, and the batch actions.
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

export function defaultDecisions(matches: readonly DuplicateMatch[]): Map<number, DuplicateDecision> {
  const out = new Map<number, DuplicateDecision>();
  for (const m of matches) {
    out.set(m.importedIndex, m.confidenceLevel === 'high' ? mergeDecision(m) : { importedIndex: m.importedIndex, existingPatientId: m.existingPatientId, action: 'skip' });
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

export type BatchAction = 'skipAll' | 'mergeHighConfidence';

export function applyBatch(
  matches: readonly DuplicateMatch[],
  decisions: ReadonlyMap<number, DuplicateDecision>,
  selected: ReadonlySet<number>,
  action: BatchAction,
): Map<number, DuplicateDecision> {
  const out = new Map(decisions);
  for (const m of matches) {
    if (action === 'skipAll' && selected.has(m.importedIndex)) out.set(m.importedIndex, chooseAction(m, 'skip'));
    if (action === 'mergeHighConfidence' && m.confidence >= MERGE_HIGH_CONFIDENCE_FLOOR) out.set(m.importedIndex, { ...mergeDecision(m), mergedFields: existingChoices(m) });
  }
  return out;
}

export function decisionTotals(decisions: Iterable<DuplicateDecision>): { merged: number; skipped: number; replaced: number; kept: number } {
  const totals = { merged: 0, skipped: 0, replaced: 0, kept: 0 };
  for (const d of decisions) {
    if (d.action === 'merge') totals.merged++;
    else if (d.action === 'skip') totals.skipped++;
    else if (d.action === 'replace') totals.replaced++;
    else totals.kept++;
  }
  return totals;
}

/** Matches by confidence, highest first. */
export function sortedMatches(matches: readonly DuplicateMatch[]): DuplicateMatch[] {
  return [...matches].sort((a, b) => b.confidence - a.confidence);
}
