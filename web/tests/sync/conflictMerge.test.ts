// The field-by-field merge of a document that this device and the hub both changed: deletion
// against undeletion, the causality concede, each field category with and without an assumed
// state, and the patients' derived fields.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createConflictHandler, fieldCategory, unionLists } from '../../src/lib/sync/conflicts/conflictMerge';
import {
  getConflictResolutions,
  getPendingConflicts,
  resetConflictQueueForTests,
  type ConflictResolution,
} from '../../src/lib/sync/conflicts/conflictQueue';
import {
  resetSupersessionStateForTests,
  supersededCount,
  unattributedSupersessions,
} from '../../src/lib/sync/conflicts/supersession';
import { computeDedupKeyHash } from '../../src/lib/dedup/blindIndex';

type Doc = Record<string, unknown>;

const LOCAL_NEWER = '2000:0:dev-a';
const HUB_OLDER = '1500:0:hub';

function resolve(collection: string, local: Doc, hub: Doc, assumed?: Doc, key: CryptoKey | null = null) {
  const handler = createConflictHandler(collection, 'dev-a', 'user-1', key);
  return handler.resolve(
    { newDocumentState: local, realMasterState: hub, assumedMasterState: assumed } as never,
    'test',
  ) as Promise<Doc>;
}

const kinds = (records: readonly ConflictResolution[]) => records.map((r) => [r.field, r.resolution]);

beforeEach(() => {
  resetConflictQueueForTests();
  resetSupersessionStateForTests();
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe('isEqual', () => {
  it('compares JSON texts, so field order matters', () => {
    const { isEqual } = createConflictHandler('visits');
    expect(isEqual({ id: 'a', x: 1 } as never, { id: 'a', x: 1 } as never, 't')).toBe(true);
    expect(isEqual({ id: 'a', x: 1 } as never, { x: 1, id: 'a' } as never, 't')).toBe(false);
    expect(isEqual({ id: 'a', x: 1 } as never, { id: 'a', x: 2 } as never, 't')).toBe(false);
  });
});

describe('deletion rule', () => {
  it.each([
    {
      name: 'a local undelete beats exactly the deletion it undid',
      local: { id: 'p', _deleted: false, deletedAt: 1000, updatedAt: 1500 },
      hub: { id: 'p', _deleted: true, deletedAt: 1000, updatedAt: 1000 },
      expected: { id: 'p', _deleted: false, deletedAt: 1000, updatedAt: 1500 },
      records: 0,
    },
    {
      name: 'a hub undelete beats the local deletion it undid',
      local: { id: 'p', _deleted: true, deletedAt: 1000, updatedAt: 1000 },
      hub: { id: 'p', _deleted: false, deletedAt: 1000, updatedAt: 1700 },
      expected: { id: 'p', _deleted: false, deletedAt: 1000, updatedAt: 1700 },
      records: 0,
    },
    {
      name: 'a local deletion beats a later hub edit, keeping its deletedAt',
      local: { id: 'p', _deleted: true, deletedAt: 2000, updatedAt: 2000, note: 'a' },
      hub: { id: 'p', _deleted: false, deletedAt: null, updatedAt: 3000, note: 'b' },
      expected: { id: 'p', _deleted: true, deletedAt: 2000, updatedAt: 3000, note: 'a' },
      records: 1,
    },
    {
      name: 'an undelete of another deletion loses to the newer deletion',
      local: { id: 'p', _deleted: false, deletedAt: 900, updatedAt: 2500 },
      hub: { id: 'p', _deleted: true, deletedAt: 2000, updatedAt: 2000 },
      expected: { id: 'p', _deleted: true, deletedAt: 2000, updatedAt: 2500 },
      records: 1,
    },
    {
      name: 'two deletions keep the local deletedAt, never after the newest updatedAt',
      local: { id: 'p', _deleted: true, deletedAt: 5000, updatedAt: 4000 },
      hub: { id: 'p', _deleted: true, deletedAt: 3000, updatedAt: 3000 },
      expected: { id: 'p', _deleted: true, deletedAt: 4000, updatedAt: 4000 },
      records: 1,
    },
    {
      name: 'a deletion without deletedAt takes the newest updatedAt',
      local: { id: 'p', _deleted: false, updatedAt: 100 },
      hub: { id: 'p', _deleted: true, updatedAt: 80 },
      expected: { id: 'p', _deleted: true, updatedAt: 100, deletedAt: 100 },
      records: 1,
    },
  ])('$name', async ({ local, hub, expected, records }) => {
    const result = await resolve('patients', local, hub);
    expect(result).toEqual(expected);
    const log = getConflictResolutions();
    expect(log).toHaveLength(records);
    if (records) expect(log[0]).toMatchObject({ field: '_deleted', resolution: 'last-write-wins', resolvedBy: 'system' });
  });

  it('leaves updatedAt out for a count-compared collection', async () => {
    const result = await resolve('auditLogs', { id: 'x', _deleted: true }, { id: 'x', _deleted: false });
    expect(result).toEqual({ id: 'x', _deleted: true, deletedAt: 0 });
  });
});

describe('causality concede', () => {
  const assumed = { id: 'v', diagnosis: 'old', hlc: HUB_OLDER, updatedAt: 10 };

  it('returns the hub copy when the hub still holds the assumed state, counting a supersession', async () => {
    const local = { id: 'v', diagnosis: 'new', hlc: LOCAL_NEWER, updatedAt: 20 };
    const hub = { id: 'v', diagnosis: 'old', hlc: HUB_OLDER, updatedAt: 10 };
    const result = await resolve('visits', local, hub, assumed);
    expect(result).toEqual(hub);
    expect(kinds(getConflictResolutions())).toEqual([['causality-concede', 'last-write-wins']]);
    expect(getConflictResolutions()[0]).toMatchObject({ localValue: LOCAL_NEWER, remoteValue: HUB_OLDER });
    await Promise.resolve();
    expect(supersededCount.getValue()).toBe(1);
    expect(unattributedSupersessions.getValue().count).toBe(1);
    expect(console.info).toHaveBeenCalledWith(
      '[Morvid]',
      expect.objectContaining({ context: 'conflict-resolver', action: 'superseded-newer-local', localHlc: LOCAL_NEWER }),
    );
  });

  it.each([
    ['the local stamp is missing', { id: 'v', diagnosis: 'new', updatedAt: 20 }, { ...assumed }],
    ['the hub moved on', { id: 'v', diagnosis: 'new', hlc: LOCAL_NEWER, updatedAt: 20 }, { ...assumed, hlc: '1800:0:hub' }],
    ['the hub updatedAt differs', { id: 'v', diagnosis: 'new', hlc: LOCAL_NEWER, updatedAt: 20 }, { ...assumed, updatedAt: 11 }],
  ])('does not apply when %s: the field merge runs', async (_name, local, hub) => {
    await resolve('visits', local, hub, assumed);
    expect(getConflictResolutions().some((r) => r.field === 'causality-concede')).toBe(false);
    expect(getConflictResolutions().some((r) => r.field === 'diagnosis')).toBe(true);
  });
});

describe('field merge with an assumed state', () => {
  const base = { id: 'd', updatedAt: 10, hlc: '1000:0:x' };

  it.each([
    // field, assumed, local, hub, merged, kind
    ['diagnosis', 'a', 'b', 'c', 'c', 'prompt-user'],
    ['phone', '1', '2', '3', '3', 'prompt-user'],
    ['notes', 'a', 'b', 'c', 'b', 'last-write-wins'],
    ['status', 'booked', 'completed', 'cancelled', 'completed', 'last-write-wins'],
    ['allergies', ['x'], ['a', 'b'], ['b', 'c'], ['a', 'b', 'c'], 'append-merge'],
    ['diagnosis', 'a', 'b', 'a', 'b', 'auto-merge'],
    ['diagnosis', 'a', 'a', 'c', 'c', 'auto-merge'],
  ])('%s: assumed %j, local %j, hub %j -> %j (%s)', async (field, assumedValue, localValue, hubValue, merged, kind) => {
    const local = { ...base, [field]: localValue, hlc: '3000:0:dev-a', updatedAt: 30 };
    const hub = { ...base, [field]: hubValue, hlc: '2000:0:hub', updatedAt: 20 };
    const result = await resolve('visits', local, hub, { ...base, [field]: assumedValue });
    expect(result[field]).toEqual(merged);
    expect(result.updatedAt).toBe(30);
    const record = getConflictResolutions().find((r) => r.field === field);
    expect(record?.resolution).toBe(kind);
    const queued = getPendingConflicts();
    if (kind === 'prompt-user') {
      expect(queued).toHaveLength(1);
      expect(queued[0]).toMatchObject({ field, localValue, remoteValue: hubValue, localUpdatedAt: 30, remoteUpdatedAt: 20 });
      expect(record?.conflictId).toBe(queued[0].id);
      expect(record?.resolvedBy).toBe('user-1');
    } else {
      expect(queued).toHaveLength(0);
    }
  });

  it('keeps the hub value of a standard field on equal stamps', async () => {
    const stamp = '2000:0:same';
    const result = await resolve('visits', { ...base, notes: 'l', hlc: stamp }, { ...base, notes: 'h', hlc: stamp }, { ...base, notes: 'a' });
    expect(result.notes).toBe('h');
  });

  it("gives a merge that came out as this device's state this device's clock, not the hub's", async () => {
    // The base already carries this device's clock (it pushed it before), the hub moved on to an
    // older state of another device: the contents are this device's, and so must the clock be.
    const mine = '3000:0:dev-a';
    const result = await resolve(
      'visits',
      { ...base, treatment: 'mine', hlc: mine, updatedAt: 30 },
      { ...base, treatment: 'before', hlc: '2000:0:dev-b', updatedAt: 20 },
      { ...base, treatment: 'before', hlc: mine },
    );
    expect(result.treatment).toBe('mine');
    expect(result.hlc).toBe(mine);
  });

  it('drops a field the local side removed while the hub kept it', async () => {
    const result = await resolve('visits', { ...base }, { ...base, notes: 'a', hlc: '1001:0:hub' }, { ...base, notes: 'a' });
    expect('notes' in result).toBe(false);
  });

  it('never merges the bookkeeping fields and leaves updatedAt out of count-compared collections', async () => {
    const result = await resolve(
      'sessionEvents',
      { id: 'a', _rev: '1-x', eventType: 'lock', updatedAt: 5, hlc: '9:0:a' },
      { id: 'b', _rev: '2-y', eventType: 'unlock', updatedAt: 3, hlc: '1:0:b' },
      { id: 'a', eventType: 'login_success' },
    );
    expect(result.id).toBe('b');
    expect(result._rev).toBe('2-y');
    expect(result.eventType).toBe('lock');
    expect('updatedAt' in result).toBe(false);
  });
});

describe('field merge without an assumed state', () => {
  it('takes one-sided fields, resolves shared ones by clock and queues one entry for the first clinical field', async () => {
    const local = { id: 'p', phone: '0911', fullName: 'Local Name', extra: 'mine', updatedAt: 50, hlc: '5000:0:dev-a' };
    const hub = { id: 'p', fullName: 'Hub Name', phone: '0922', remote: 'theirs', updatedAt: 40, hlc: '4000:0:hub' };
    const result = await resolve('visits', local, hub);
    expect(result).toMatchObject({ phone: '0911', fullName: 'Local Name', extra: 'mine', remote: 'theirs', updatedAt: 50 });
    expect(kinds(getConflictResolutions())).toEqual([
      ['phone', 'last-write-wins'],
      ['fullName', 'last-write-wins'],
      ['extra', 'auto-merge'],
      ['updatedAt', 'last-write-wins'],
      ['hlc', 'last-write-wins'],
      ['remote', 'auto-merge'],
    ]);
    const queued = getPendingConflicts();
    expect(queued).toHaveLength(1);
    expect(queued[0]).toMatchObject({ field: 'phone', localValue: '0911', remoteValue: '0922' });
  });

  it('keeps the hub value when the hub stamp is newer', async () => {
    const result = await resolve('visits', { id: 'v', diagnosis: 'l', hlc: '1:0:a' }, { id: 'v', diagnosis: 'h', hlc: '2:0:b' });
    expect(result.diagnosis).toBe('h');
    expect(getPendingConflicts()[0]).toMatchObject({ field: 'diagnosis', localValue: 'l', remoteValue: 'h' });
  });
});

describe('patients derived fields', () => {
  it('recomputes search text, last four digits and the blind index from the merged values', async () => {
    const key = await crypto.subtle.importKey('raw', new Uint8Array(64).fill(7), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const common = { id: 'p', fatherName: 'محمد', searchTokens: 'stale', phoneLastFour: '0000', dedupKeyHash: 'stale' };
    const local = { ...common, fullName: 'أحمد', phone: '٠٩٤٤١٢٣٤٥٦', hlc: '5:0:a', updatedAt: 5 };
    const hub = { ...common, fullName: 'خالد', phone: '0911', hlc: '4:0:b', updatedAt: 4 };
    const result = await resolve('patients', local, hub, undefined, key);
    expect(result.searchTokens).toBe('احمد محمد');
    expect(result.phoneLastFour).toBe('3456');
    expect(result.dedupKeyHash).toBe(await computeDedupKeyHash(key, { phone: '٠٩٤٤١٢٣٤٥٦', fullName: 'أحمد', fatherName: 'محمد' }));
  });

  it('keeps the merged dedupKeyHash without a key', async () => {
    const common = { id: 'p', dedupKeyHash: 'abcd' };
    const result = await resolve('patients', { ...common, fullName: 'a', hlc: '2:0:a' }, { ...common, fullName: 'b', hlc: '1:0:b' });
    expect(result.dedupKeyHash).toBe('abcd');
    expect(result.searchTokens).toBe('a');
    expect(result.phoneLastFour).toBe('');
  });
});

describe('helpers', () => {
  it('categorises fields by name alone', () => {
    expect(['diagnosis', 'gender', 'deletedAt', 'medications', 'hlc', 'constructor'].map(fieldCategory)).toEqual([
      'medical',
      'key-demographic',
      'admin',
      'append-only',
      'standard',
      'standard',
    ]);
  });

  it('unites lists by JSON text in local-then-hub order, reading non-lists as empty', () => {
    expect(unionLists([{ n: 1 }, 'a'], ['a', { n: 1 }, { n: 2 }])).toEqual([{ n: 1 }, 'a', { n: 2 }]);
    expect(unionLists('x', null)).toEqual([]);
  });
});
