// The field-encryption storage wrapper on its own: what goes down encrypted, what comes back
// decrypted (reads, change events of this page and of another instance, conflict errors), and the
// password rules.
import { describe, expect, it } from 'vitest';
import { fillWithDefaultSettings, type RxJsonSchema, type RxStorageInstance } from 'rxdb';
import { withFieldEncryption } from '../../src/db/fieldEncryption';
import { createFieldCipher } from '../../src/db/cipher/fieldCipher';
import { PASSWORD, memoryStorage } from './helpers';

type Doc = Record<string, unknown>;

const SCHEMA = fillWithDefaultSettings({
  version: 0,
  primaryKey: 'id',
  type: 'object',
  properties: { id: { type: 'string', maxLength: 36 }, name: { type: 'string' }, tags: { type: 'array' }, age: { type: 'integer' } },
  required: ['id'],
  encrypted: ['name', 'tags'],
} as RxJsonSchema<Doc>);

let seq = 0;

async function pair() {
  const base = memoryStorage();
  const storage = withFieldEncryption(base);
  const params = {
    databaseName: `fe${++seq}`,
    collectionName: 'people',
    schema: SCHEMA,
    options: {},
    multiInstance: true,
    databaseInstanceToken: 'tok',
    devMode: false,
    password: PASSWORD,
  };
  const a = (await storage.createStorageInstance(params as never)) as RxStorageInstance<Doc, unknown, unknown>;
  const b = (await storage.createStorageInstance(params as never)) as RxStorageInstance<Doc, unknown, unknown>;
  const raw = (await base.createStorageInstance({ ...params, schema: { ...SCHEMA, encrypted: [] } } as never)) as RxStorageInstance<
    Doc,
    unknown,
    unknown
  >;
  return { a, b, raw };
}

const row = (id: string, name: unknown, rev = '1-tok', extra: Doc = {}) =>
  ({ id, name, tags: ['أ', 'ب'], age: 40, _deleted: false, _attachments: {}, _meta: { lwt: 1000 + seq }, _rev: rev, ...extra }) as never;

describe('field encryption wrapper', () => {
  it('stores encrypted fields as salted texts and reads them back; absent stays absent, null is encrypted', async () => {
    const { a, raw } = await pair();
    await a.bulkWrite([{ document: row('p1', 'سارة') }, { document: row('p2', null, '1-tok', { tags: undefined }) }], 'test');
    const [stored1, stored2] = (await raw.findDocumentsById(['p1', 'p2'], true)).sort((x, y) => String(x.id).localeCompare(String(y.id)));
    const cipher = createFieldCipher(PASSWORD);
    expect(JSON.parse(cipher.decrypt(stored1.name as string))).toBe('سارة');
    expect(JSON.parse(cipher.decrypt(stored1.tags as string))).toEqual(['أ', 'ب']);
    expect(stored1.age).toBe(40);
    expect(JSON.parse(cipher.decrypt(stored2.name as string))).toBeNull();
    expect(stored2.tags).toBeUndefined();
    const back = await a.findDocumentsById(['p1'], false);
    expect(back[0]).toMatchObject({ name: 'سارة', tags: ['أ', 'ب'], age: 40 });
  });

  it('hands plaintext to change events of its own writes and decrypts those of another instance', async () => {
    const { a, b } = await pair();
    const own: Doc[][] = [];
    const other: Doc[][] = [];
    a.changeStream().subscribe((bulk) => own.push(bulk.events.map((e) => ({ doc: e.documentData, prev: e.previousDocumentData }))));
    b.changeStream().subscribe((bulk) => other.push(bulk.events.map((e) => ({ doc: e.documentData, prev: e.previousDocumentData }))));
    const first = row('p1', 'سارة');
    await a.bulkWrite([{ document: first }], 'test');
    await a.bulkWrite([{ previous: first, document: row('p1', 'سارة علي', '2-tok') }], 'test');
    expect(own[1][0]).toMatchObject({ doc: { name: 'سارة علي' }, prev: { name: 'سارة' } });
    expect(other[0][0]).toMatchObject({ doc: { name: 'سارة', tags: ['أ', 'ب'] } });
    expect(other[1][0].doc).toMatchObject({ name: 'سارة علي' });
    // The previous state goes down without its encrypted fields: nothing to decrypt, nothing leaked.
    expect(other[1][0].prev).toMatchObject({ id: 'p1', age: 40 });
    expect(other[1][0].prev).not.toHaveProperty('name');
  });

  it('returns a conflict with the stored version decrypted and the caller row as given', async () => {
    const { a } = await pair();
    await a.bulkWrite([{ document: row('p1', 'سارة') }], 'test');
    const again = row('p1', 'منى');
    const result = await a.bulkWrite([{ document: again }], 'test');
    expect(result.error).toHaveLength(1);
    const error = result.error[0] as { status: number; documentInDb: Doc; writeRow: { document: Doc } };
    expect(error.status).toBe(409);
    expect(error.documentInDb).toMatchObject({ name: 'سارة' });
    expect(error.writeRow.document).toBe(again);
  });

  it('refuses short, missing and non-text passwords with the library codes', async () => {
    const storage = withFieldEncryption(memoryStorage());
    const params = { databaseName: 'x', collectionName: 'people', schema: SCHEMA, options: {}, multiInstance: false, databaseInstanceToken: 't', devMode: false };
    await expect(storage.createStorageInstance({ ...params, password: '1234567' } as never)).rejects.toMatchObject({ code: 'EN2' });
    await expect(storage.createStorageInstance({ ...params, password: 12345678 } as never)).rejects.toMatchObject({ code: 'EN1' });
    await expect(storage.createStorageInstance(params as never)).rejects.toMatchObject({ code: 'EN3' });
  });
});
