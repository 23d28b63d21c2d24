/**
 * The conflict handler of each replicated collection: when the hub refuses a pushed row because its
 * copy moved on, this decides, field by field, which state the device keeps and pushes again.
 *
 * In order: a hub copy that is an earlier state written here (its clock is this device's and older
 * than the local state: a new, empty hub instance got it from a device that had it before this
 * device's later edits) holds nothing new, and the local state stands. Right after a new hub
 * instance, the base holds the fields edited here as they were before (earlierValues.ts). Then a
 * deletion beats an edit, except that an undelete beats exactly the deletion it undid
 * (it keeps that deletion's deletedAt); when the hub still holds the very state this device started
 * from, the local write gives way (causality concede: the push was refused for its clock, not for a
 * concurrent edit); otherwise each field is merged by its category. Medical and key-demographic
 * fields that both sides changed keep the hub's value and go to a person through the review queue;
 * list fields such as allergies are united; everything else is last write wins by the hybrid
 * logical clock, the hub winning ties. Every decision is recorded (conflictQueue).
 *
 * Before all that, when both states carry a causal history from one origin (db/syncHistory.ts),
 * it decides: a side holding every write of the other is the later state and is kept whole;
 * otherwise each field whose last write the other side holds is taken from the side that has the
 * later one, and only fields written on both sides without either seeing the other go by the
 * category rules above. The bases cannot tell this across hub instances: a new instance takes the
 * first copy it is given, unchecked, and a state pulled from there may be an earlier state or a
 * concurrent edit alike.
 */

import type { RxConflictHandler, RxConflictHandlerInput, WithDeleted } from 'rxdb';
import { compareHlc, compareHlcStrict, hlcNow, hlcState, parseHlc } from '../../../db';
import { HISTORY_FIELD, historyOf, historyOrder, holdsWrite, mergedHistory, nextDot, withHlc, type HistoryOrder } from '../../../db/syncHistory';
import { computeDerivedPatientFields } from '../../dedup/blindIndex';
import { errorMessage, logInfo } from '../../log';
import { isCountCompared } from '../collections';
import { insertConflictAuditRow } from './conflictAudit';
import {
  getConflictDatabase,
  makeConflictResolution,
  queueFieldConflict,
  recordConflictResolution,
  type ResolutionKind,
} from './conflictQueue';
import { baseWithEarlierValues } from './earlierValues';
import { activeRestoreContext, countSupersession } from './supersession';

export type FieldCategory = 'medical' | 'key-demographic' | 'admin' | 'append-only' | 'standard';

const CATEGORY_OF: Readonly<Record<string, FieldCategory>> = {
  diagnosis: 'medical',
  treatment: 'medical',
  doctorNotes: 'medical',
  phone: 'key-demographic',
  fullName: 'key-demographic',
  yearOfBirth: 'key-demographic',
  gender: 'key-demographic',
  updatedAt: 'admin',
  createdAt: 'admin',
  status: 'admin',
  _deleted: 'admin',
  deletedAt: 'admin',
  clinicId: 'admin',
  allergies: 'append-only',
  medications: 'append-only',
  chronicConditions: 'append-only',
};

/** The category of a field, by its name alone. */
export function fieldCategory(field: string): FieldCategory {
  return Object.hasOwn(CATEGORY_OF, field) ? CATEGORY_OF[field] : 'standard';
}

const NEVER_MERGED: ReadonlySet<string> = new Set(['id', '_rev', '_meta', '_attachments', HISTORY_FIELD]);
const STAMPS: ReadonlySet<string> = new Set(['hlc', 'updatedAt', '_rev', '_meta', '_attachments', HISTORY_FIELD]);

type Doc = Record<string, unknown>;

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function hlcOf(doc: Doc | undefined): string | undefined {
  const hlc = doc?.hlc;
  return typeof hlc === 'string' ? hlc : undefined;
}

/** Local list elements, then the hub's, keeping the first of elements with equal JSON text. */
export function unionLists(local: unknown, hub: unknown): unknown[] {
  const seen = new Set<string>();
  const merged: unknown[] = [];
  for (const item of [...(Array.isArray(local) ? local : []), ...(Array.isArray(hub) ? hub : [])]) {
    const text = JSON.stringify(item);
    if (seen.has(text)) continue;
    seen.add(text);
    merged.push(item);
  }
  return merged;
}

/** The stamp right after the later of two (its counter one higher), written by this device. */
function mergeStamp(a: string | undefined, b: string | undefined): string | undefined {
  const order = compareHlcStrict(a, b);
  const later = parseHlc(order === null ? (parseHlc(a) ? a : b) : order >= 0 ? a : b);
  return later ? `${later.ts}:${later.counter + 1}:${hlcState().node}` : (a ?? b);
}

/** What a state holds apart from its clock, version and storage bookkeeping, as comparable text. */
function contentText(doc: Doc): string {
  return JSON.stringify(
    Object.entries(doc)
      .filter(([field]) => !STAMPS.has(field))
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)),
  );
}

interface HandlerContext {
  collection: string;
  deviceId: string;
  userId: string;
  dedupKey: CryptoKey | null;
}

class Merge {
  private readonly documentId: string;

  constructor(
    private readonly ctx: HandlerContext,
    private readonly local: Doc,
    private readonly hub: Doc,
    private readonly assumed: Doc | undefined,
    /** Per field, the clock of a local value older than the local state (earlierValues.ts). */
    private readonly localStamps: Record<string, string> = {},
  ) {
    this.documentId = typeof local.id === 'string' ? local.id : 'unknown';
  }

  private record(field: string, localValue: unknown, remoteValue: unknown, kind: ResolutionKind, conflictId = ''): Promise<void> {
    const { collection, deviceId, userId } = this.ctx;
    const resolution = makeConflictResolution(
      collection,
      this.documentId,
      field,
      localValue,
      remoteValue,
      kind,
      deviceId,
      userId,
      conflictId,
    );
    return recordConflictResolution(resolution, getConflictDatabase());
  }

  private queue(field: string): string {
    const { collection, deviceId, userId } = this.ctx;
    const entry = queueFieldConflict(
      collection,
      this.documentId,
      field,
      this.local[field],
      this.hub[field],
      num(this.local.updatedAt),
      num(this.hub.updatedAt),
      deviceId,
      userId,
    );
    return entry.id;
  }

  private finishUpdatedAt(result: Doc): void {
    if (isCountCompared(this.ctx.collection)) delete result.updatedAt;
    else result.updatedAt = Math.max(num(this.local.updatedAt), num(this.hub.updatedAt));
  }

  /** Step 1; null when neither side is deleted. */
  async deletionRule(): Promise<Doc | null> {
    const { local, hub } = this;
    const localDeleted = local._deleted === true;
    const hubDeleted = hub._deleted === true;
    if (!localDeleted && !hubDeleted) return null;
    if (!localDeleted && isNumber(local.deletedAt) && local.deletedAt === hub.deletedAt) return local;
    if (!hubDeleted && isNumber(hub.deletedAt) && hub.deletedAt === local.deletedAt) return hub;
    const deletedSide = localDeleted ? local : hub;
    const m = Math.max(num(local.updatedAt), num(hub.updatedAt));
    let z: number = m;
    if (localDeleted && hubDeleted) {
      if (isNumber(local.deletedAt)) z = local.deletedAt;
      else if (isNumber(hub.deletedAt)) z = hub.deletedAt;
    } else if (isNumber(deletedSide.deletedAt)) {
      z = deletedSide.deletedAt;
    }
    const result: Doc = { ...deletedSide, _deleted: true, deletedAt: Math.min(z, m) };
    this.finishUpdatedAt(result);
    await this.record('_deleted', local._deleted, hub._deleted, 'last-write-wins');
    return result;
  }

  /** Step 2; null when the concede does not apply. */
  async causalityConcede(): Promise<Doc | null> {
    const { local, hub, assumed } = this;
    if (!assumed) return null;
    if (hlcOf(hub) !== hlcOf(assumed)) return null;
    if (num(hub.updatedAt) !== num(assumed.updatedAt)) return null;
    const order = compareHlcStrict(hlcOf(local), hlcOf(hub));
    if (order === null) return null;
    await this.record('causality-concede', hlcOf(local), hlcOf(hub), 'last-write-wins');
    countSupersession(this.ctx.collection, this.documentId);
    if (order > 0) await this.supersededNewerLocal();
    return { ...hub };
  }

  private async supersededNewerLocal(): Promise<void> {
    const { collection, deviceId, userId } = this.ctx;
    const restore = activeRestoreContext();
    const localHlc = hlcOf(this.local);
    const masterHlc = hlcOf(this.hub);
    logInfo({
      context: 'conflict-resolver',
      action: 'superseded-newer-local',
      collection,
      documentId: this.documentId,
      localHlc,
      masterHlc,
      operationId: restore?.operationId ?? null,
    });
    const db = getConflictDatabase();
    if (!db) return;
    const newValue = restore
      ? { hlc: masterHlc, operationId: restore.operationId, restoreMode: restore.restoreMode, backupCreatedAt: restore.backupCreatedAt }
      : { hlc: masterHlc };
    try {
      await insertConflictAuditRow(db, {
        userId,
        collection,
        documentId: this.documentId,
        field: 'superseded-newer-local',
        oldValue: JSON.stringify({ collection, hlc: localHlc, deviceId }),
        newValue: JSON.stringify(newValue),
        timestamp: Date.now(),
      });
    } catch (err) {
      logInfo({ context: 'supersession-log', action: 'persist-failed', documentId: this.documentId, error: errorMessage(err) });
    }
  }

  private takeLocal(result: Doc, field: string): void {
    if (Object.hasOwn(this.local, field)) result[field] = this.local[field];
    else delete result[field];
  }

  /**
   * A field both sides changed: lists united; a medical or key-demographic field kept as the hub
   * has it and put to review (where `review`); otherwise the later write (`localLater`: the local
   * one). True when a medical or key-demographic field went by the later write.
   */
  private async bothChanged(result: Doc, field: string, review: boolean, localLater: boolean): Promise<boolean> {
    const { local, hub } = this;
    const category = fieldCategory(field);
    if (category === 'append-only') {
      result[field] = unionLists(local[field], hub[field]);
      await this.record(field, local[field], hub[field], 'append-merge');
      return false;
    }
    const sensitive = category === 'medical' || category === 'key-demographic';
    if (sensitive && review) {
      const conflictId = this.queue(field);
      await this.record(field, local[field], hub[field], 'prompt-user', conflictId);
      return false;
    }
    if (localLater) this.takeLocal(result, field);
    await this.record(field, local[field], hub[field], 'last-write-wins');
    return sensitive;
  }

  /** Steps 3 to 7. */
  async fieldMerge(): Promise<Doc> {
    const { local, hub, assumed } = this;
    const result: Doc = { ...hub };
    const localWins = (field: string) => compareHlc(this.localStamps[field] ?? hlcOf(local), hlcOf(hub)) > 0;
    const remembered: string[] = [];
    const fields = [...Object.keys(local), ...Object.keys(hub).filter((f) => !Object.hasOwn(local, f))];
    for (const field of fields) {
      if (NEVER_MERGED.has(field)) continue;
      const localText = JSON.stringify(local[field]);
      const hubText = JSON.stringify(hub[field]);
      if (localText === hubText) continue;
      // Without an assumed state, a side "changed" the field exactly when it has it.
      const localChanged = assumed ? localText !== JSON.stringify(assumed[field]) : Object.hasOwn(local, field);
      const hubChanged = assumed ? hubText !== JSON.stringify(assumed[field]) : Object.hasOwn(hub, field);
      if (localChanged && !hubChanged) {
        this.takeLocal(result, field);
        await this.record(field, local[field], hub[field], 'auto-merge');
        continue;
      }
      if (!localChanged && hubChanged) {
        await this.record(field, local[field], hub[field], 'auto-merge');
        continue;
      }
      if (await this.bothChanged(result, field, assumed !== undefined, localWins(field))) remembered.push(field);
    }
    // One review entry per merge without an assumed state, for the first such field.
    if (!assumed && remembered.length > 0) this.queue(remembered[0]);
    this.finishUpdatedAt(result);
    if (this.ctx.collection === 'patients') await this.recomputePatientFields(result);
    this.stampNewState(result);
    return result;
  }

  /**
   * A merge that is neither side's state is a state of its own: it gets a clock just after both
   * sides' (written by this device, so no side's clock names the wrong author, and no later than
   * they are, so a later edit still wins over it) and a version the hub's copy never had. Taking
   * the hub's version would let a device whose base is that hub copy push over the merge as if
   * nothing had changed (a hub of an earlier build tells states apart by updatedAt alone).
   */
  private stampNewState(result: Doc): void {
    const contents = contentText(result);
    // A merge that came out as one side's contents carries that side's clock: one side's contents
    // under the other's clock would name the wrong author and lose to edits it is newer than. But
    // this device's contents, where they differ from the hub's, go up over the hub's copy: under a
    // clock older than that copy's the hub refuses them, and the merge after that refusal (the hub
    // still holding the state the push went over) would give the edit up. They get a new stamp.
    const same = contents === contentText(this.local) ? this.local : contents === contentText(this.hub) ? this.hub : null;
    const pushedUnderOlderClock = same === this.local && contents !== contentText(this.hub) && compareHlc(hlcOf(this.local), hlcOf(this.hub)) < 0;
    if (same && !pushedUnderOlderClock) {
      if (Object.hasOwn(same, 'hlc')) result.hlc = same.hlc;
      else delete result.hlc;
      // The history of the side whose state this is (none when it has none).
      if (Object.hasOwn(same, HISTORY_FIELD)) result[HISTORY_FIELD] = same[HISTORY_FIELD];
      else delete result[HISTORY_FIELD];
      return;
    }
    if (Object.hasOwn(result, 'hlc')) result.hlc = mergeStamp(hlcOf(this.local), hlcOf(this.hub));
    if (Object.hasOwn(result, 'updatedAt')) result.updatedAt = Math.max(num(this.local.updatedAt), num(this.hub.updatedAt) + 1);
    // A state of its own: neither side's history is of it (a causal merge gives it its own).
    delete result[HISTORY_FIELD];
  }

  /**
   * The decision of the causal histories (null: they cannot decide, and the rules by the base
   * do). A local state the hub's copy is an earlier state of goes up again, over the hub's clock
   * where its own is not later.
   */
  async causalMerge(order: HistoryOrder): Promise<Doc | null> {
    const { local, hub } = this;
    if (order === 'same') return contentText(local) === contentText(hub) ? { ...hub } : null;
    if (order === 'before') {
      await this.record('causal-order', hlcOf(local), hlcOf(hub), 'last-write-wins');
      return { ...hub };
    }
    if (order === 'after') {
      await this.record('causal-order', hlcOf(local), hlcOf(hub), 'last-write-wins');
      if (compareHlc(hlcOf(local), hlcOf(hub)) > 0) return { ...local };
      const result = withHlc(local, mergeStamp(hlcOf(local), hlcOf(hub)) ?? hlcNow());
      if (Object.hasOwn(result, 'updatedAt')) result.updatedAt = Math.max(num(local.updatedAt), num(hub.updatedAt) + 1);
      return result;
    }
    if (local._deleted === true || hub._deleted === true) {
      const result = await this.deletionRule();
      return result ? this.withMergedHistory(result) : null;
    }
    return this.concurrentFields();
  }

  /** Concurrent states, field by field: the later write where one side holds the other's, else by category. */
  private async concurrentFields(): Promise<Doc | null> {
    const { local, hub } = this;
    const hl = historyOf(local)!;
    const hh = historyOf(hub)!;
    const result: Doc = { ...hub };
    const fields = [...Object.keys(local), ...Object.keys(hub).filter((f) => !Object.hasOwn(local, f))].filter(
      (field) => !NEVER_MERGED.has(field) && !STAMPS.has(field) && field !== '_deleted' && JSON.stringify(local[field]) !== JSON.stringify(hub[field]),
    );
    // Each side holding the write of the other's value: the histories do not fit the values.
    if (fields.some((field) => holdsWrite(hl, hh.fields[field]) && holdsWrite(hh, hl.fields[field]))) return null;
    for (const field of fields) {
      const localHoldsHub = holdsWrite(hl, hh.fields[field]);
      const hubHoldsLocal = holdsWrite(hh, hl.fields[field]);
      if (localHoldsHub || hubHoldsLocal) {
        if (localHoldsHub) this.takeLocal(result, field);
        await this.record(field, local[field], hub[field], 'auto-merge');
        continue;
      }
      await this.bothChanged(result, field, true, compareHlc(hl.fields[field], hh.fields[field]) > 0);
    }
    this.finishUpdatedAt(result);
    if (this.ctx.collection === 'patients') await this.recomputePatientFields(result);
    this.stampNewState(result);
    return this.withMergedHistory(result);
  }

  /** The merge with a history of its own, holding the writes of both sides (db/syncHistory.ts). */
  private withMergedHistory(result: Doc): Doc {
    const node = hlcState().node;
    if (!node || typeof result.hlc !== 'string') return result;
    // From the two sides alone: the same merge made twice (a push's refusal and a pulled copy can
    // both bring the same hub state) is the same state.
    const dot = nextDot(node, mergeStamp(hlcOf(this.local), hlcOf(this.hub)) ?? hlcNow(), [historyOf(this.local), historyOf(this.hub)]);
    const history = mergedHistory(result, this.local, this.hub, dot);
    if (history) result[HISTORY_FIELD] = history;
    return result;
  }

  private async recomputePatientFields(result: Doc): Promise<void> {
    const derived = await computeDerivedPatientFields(
      {
        fullName: result.fullName as string | undefined,
        fatherName: result.fatherName as string | undefined,
        motherName: result.motherName as string | undefined,
        phone: result.phone as string | undefined,
        yearOfBirth: result.yearOfBirth,
      },
      this.ctx.dedupKey,
    );
    result.searchTokens = derived.searchTokens;
    result.phoneLastFour = derived.phoneLastFour;
    if (derived.dedupKeyHash !== undefined) result.dedupKeyHash = derived.dedupKeyHash;
  }
}

/** True when the hub's copy is an earlier state of this device's own: written here, older than the local one. */
function isOwnEarlierState(hub: Doc, local: Doc): boolean {
  const node = hlcState().node;
  if (!node || parseHlc(hlcOf(hub))?.node !== node) return false;
  const order = compareHlcStrict(hlcOf(hub), hlcOf(local));
  return order !== null && order < 0;
}

/** The state this device keeps for one conflicting document. */
export async function resolveConflict(ctx: HandlerContext, input: RxConflictHandlerInput<Doc>): Promise<Doc> {
  const local = input.newDocumentState as Doc;
  const hub = input.realMasterState as Doc;
  const documentId = typeof local.id === 'string' ? local.id : 'unknown';
  // First the histories: a merge keeps the clock of the side whose contents it holds, so a state
  // with the hub's very clock and contents may still hold more writes than the hub's copy.
  const order = historyOrder(local, hub);
  if (order) {
    const causal = await new Merge(ctx, local, hub, undefined).causalMerge(order);
    if (causal) return causal;
    logInfo({ context: 'conflict-resolver', action: 'history-undecided', collection: ctx.collection, documentId, order });
  }
  // The hub holds this very state (a push whose answer was lost): nothing to merge.
  if (hlcOf(hub) !== undefined && hlcOf(hub) === hlcOf(local) && hub.updatedAt === local.updatedAt && contentText(hub) === contentText(local)) {
    return { ...hub };
  }
  if (isOwnEarlierState(hub, local)) {
    logInfo({ context: 'conflict-resolver', action: 'own-earlier-state', collection: ctx.collection, documentId });
    return { ...local };
  }
  const { base: assumed, localStamps } = await baseWithEarlierValues(ctx.collection, documentId, input.assumedMasterState as Doc | undefined, hub, local);
  const merge = new Merge(ctx, local, hub, assumed, localStamps);
  return (await merge.deletionRule()) ?? (await merge.causalityConcede()) ?? merge.fieldMerge();
}

export function createConflictHandler(
  collection: string,
  deviceId = 'unknown',
  userId = 'unknown',
  dedupKey: CryptoKey | null = null,
): RxConflictHandler<Doc> {
  const ctx: HandlerContext = { collection, deviceId, userId, dedupKey };
  return {
    // The same fields in the same order with the same values: exactly the same JSON text.
    isEqual: (a, b) => JSON.stringify(a) === JSON.stringify(b),
    resolve: async (input) => (await resolveConflict(ctx, input)) as WithDeleted<Doc>,
  };
}
