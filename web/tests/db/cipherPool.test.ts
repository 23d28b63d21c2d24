// The field cipher's workers: the same stored bytes as the page's cipher for the same salts, texts
// they write opened by the independent decryptor, texts of the earlier build read back, and the
// storage wrapper's large reads and writes through them, in order, with the page doing the work
// wherever the workers cannot (no Worker, one that fails to start, stops or answers a failure).
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';
import { prepareQuery, type RxStorage, type RxStorageInstance } from 'rxdb';
import {
  CipherPool,
  FieldCipherCore,
  POOL_MIN_FIELDS,
  setCipherWorkerFactoryForTests,
  type CipherReply,
  type CipherRequest,
  type CipherWorkerFactory,
  type CipherWorkerLike,
} from '../../src/db/cipher/cipherPool';
import { createFieldCipher, type SaltSource } from '../../src/db/cipher/fieldCipher';
import { withFieldEncryption } from '../../src/db/fieldEncryption';
import { freshIndexedDb, memoryStorage, PEOPLE_SCHEMA as SCHEMA } from './helpers';

type Doc = Record<string, unknown>;

const DECRYPTOR = fileURLToPath(new URL('./decrypt_field.py', import.meta.url));
const OLD_TEXTS = JSON.parse(readFileSync(new URL('./fixtures/crypto-js-fields.json', import.meta.url), 'utf8')) as {
  password: string;
  value: unknown;
  stored: string;
}[];

let seq = 0;
/** A password of its own per test: each password has its own pool of workers. */
const password = () => `pool-test-password-${++seq}-a3f1c9e2b7d4`;

/** Salts from a fixed sequence: the same bytes on both sides for the same start. */
function fixedSalts(start = 7): SaltSource {
  let n = start;
  return (into) => {
    for (let i = 0; i < into.length; i++) into[i] = (n = (n * 1103515245 + 12345) >>> 0) >>> 24;
  };
}

interface StandIn extends CipherWorkerLike {
  received: CipherRequest[];
  terminated: boolean;
}

/** A worker in Node: its real core beyond a MessageChannel, so messages are structured-cloned. */
function standIn(options: { salts?: SaltSource; crashOn?: CipherRequest['type']; failEvery?: boolean } = {}): StandIn {
  const channel = new MessageChannel();
  const core = new FieldCipherCore((reply) => channel.port2.postMessage(reply), options.salts);
  const worker: StandIn = {
    received: [],
    terminated: false,
    onmessage: null,
    onerror: null,
    postMessage(message) {
      channel.port1.postMessage(message);
    },
    terminate() {
      worker.terminated = true;
      channel.port1.close();
      channel.port2.close();
    },
  };
  channel.port2.onmessage = (event: MessageEvent<CipherRequest>) => {
    const request = event.data;
    worker.received.push(request);
    if (request.type !== 'key' && request.type === options.crashOn) {
      setTimeout(() => worker.onerror?.({ message: 'crashed', preventDefault() {} } as ErrorEvent), 0);
      return;
    }
    if (request.type !== 'key' && options.failEvery) {
      channel.port2.postMessage({ type: 'failed', id: request.id, error: 'refused' } satisfies CipherReply);
      return;
    }
    core.handle(request);
  };
  channel.port1.onmessage = (event: MessageEvent<CipherReply>) => worker.onmessage?.(event);
  return worker;
}

function factoryOf(make: () => StandIn | null): { factory: CipherWorkerFactory; started: StandIn[] } {
  const started: StandIn[] = [];
  return {
    started,
    factory: () => {
      const worker = make();
      if (worker) started.push(worker);
      return worker;
    },
  };
}

function decryptIndependently(pairs: [string, string][]): string[] {
  const run = spawnSync('/usr/bin/python3', [DECRYPTOR, '--json'], { input: JSON.stringify(pairs), encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`decryptor failed: ${run.stderr}`);
  return JSON.parse(run.stdout) as string[];
}


// Enough documents that a write or read of all of them goes to the workers.
const MANY = POOL_MIN_FIELDS;

const person = (i: number, rev = '1-tok') =>
  ({ id: `p${String(i).padStart(5, '0')}`, name: `مريض ${i}`, tags: i % 3 ? ['سكري'] : [], age: 20 + (i % 60), _deleted: false, _attachments: {}, _meta: { lwt: 1000 + i }, _rev: rev }) as Doc;

async function open(base: RxStorage<unknown, unknown>, secret: string, name = `pool${++seq}`) {
  const params = { databaseName: name, collectionName: 'people', schema: SCHEMA, options: {}, multiInstance: false, databaseInstanceToken: 'tok', devMode: false };
  const encrypted = (await withFieldEncryption(base).createStorageInstance({ ...params, password: secret } as never)) as RxStorageInstance<Doc, unknown, unknown>;
  const raw = (await base.createStorageInstance({ ...params, schema: { ...SCHEMA, encrypted: [] } } as never)) as RxStorageInstance<Doc, unknown, unknown>;
  return { encrypted, raw };
}

const ALL = prepareQuery(SCHEMA, { selector: {}, sort: [{ id: 'asc' }], skip: 0 } as never) as never;

afterEach(() => setCipherWorkerFactoryForTests(null));

describe('field cipher workers', () => {
  it('write the same stored texts as the page for the same salts, which the independent decryptor opens', async () => {
    const secret = password();
    const { factory } = factoryOf(() => standIn({ salts: fixedSalts() }));
    setCipherWorkerFactoryForTests(factory);
    const pool = new CipherPool(secret, 1);
    const texts = Array.from({ length: MANY }, (_, i) => JSON.stringify(i % 2 ? `مريض رقم ${i}` : ['ضغط', i]));
    expect(pool.takes(texts.length)).toBe(true);
    const fromWorker = await pool.encrypt(texts);
    const page = createFieldCipher(secret, fixedSalts());
    expect(fromWorker).toEqual(texts.map((text) => page.encrypt(text)));
    const sample = [0, 1, 777, MANY - 1];
    expect(decryptIndependently(sample.map((i) => [secret, fromWorker[i]]))).toEqual(sample.map((i) => texts[i]));
    expect(await pool.decrypt(fromWorker)).toEqual(texts.map((text) => JSON.parse(text)));
    pool.close();
  });

  it('read texts written by the earlier build of the database layer, a batch spread over the pool', async () => {
    const { factory, started } = factoryOf(() => standIn());
    setCipherWorkerFactoryForTests(factory);
    for (const secret of new Set(OLD_TEXTS.map((t) => t.password))) {
      const mine = OLD_TEXTS.filter((t) => t.password === secret);
      const pool = new CipherPool(secret, 2);
      const stored = Array.from({ length: MANY }, (_, i) => mine[i % mine.length].stored);
      expect(await pool.decrypt(stored)).toEqual(stored.map((_, i) => mine[i % mine.length].value));
      pool.close();
    }
    expect(started.every((w) => w.received.some((r) => r.type === 'decrypt'))).toBe(true);
  });

  it('take large writes and reads of the storage wrapper, and end with its last instance', async () => {
    const secret = password();
    const { factory, started } = factoryOf(() => standIn());
    setCipherWorkerFactoryForTests(factory);
    const { encrypted, raw } = await open(freshIndexedDb().storage, secret);
    const docs = Array.from({ length: MANY }, (_, i) => person(i));
    expect((await encrypted.bulkWrite(docs.map((document) => ({ document })) as never, 'test')).error).toEqual([]);
    expect(started.length).toBeGreaterThan(0);
    const encrypts = started.flatMap((w) => w.received.filter((r) => r.type === 'encrypt'));
    expect(encrypts.reduce((n, r) => n + (r.type === 'encrypt' ? r.texts.length : 0), 0)).toBe(MANY * 2);

    const stored = await raw.findDocumentsById([docs[5].id as string], true);
    expect(decryptIndependently([[secret, stored[0].name as string]])).toEqual([JSON.stringify(docs[5].name)]);

    const read = (await encrypted.query(ALL)).documents;
    expect(read.map((d) => [d.id, d.name, d.tags, d.age])).toEqual(docs.map((d) => [d.id, d.name, d.tags, d.age]));
    expect(started.some((w) => w.received.some((r) => r.type === 'decrypt'))).toBe(true);
    const byId = await encrypted.findDocumentsById(docs.map((d) => d.id as string), false);
    expect(byId.find((d) => d.id === docs[9].id)).toMatchObject({ name: docs[9].name, tags: docs[9].tags });

    await encrypted.close();
    expect(started.every((w) => w.terminated)).toBe(true);
    await raw.close();
  });

  it('leave a small write and a small read to the page', async () => {
    const { factory, started } = factoryOf(() => standIn());
    setCipherWorkerFactoryForTests(factory);
    const { encrypted, raw } = await open(memoryStorage(), password());
    await encrypted.bulkWrite([{ document: person(1) }] as never, 'test');
    expect((await encrypted.query(ALL)).documents[0]).toMatchObject({ name: 'مريض 1' });
    expect(started).toEqual([]);
    await encrypted.close();
    await raw.close();
  });

  const fallbacks: [string, () => CipherWorkerFactory][] = [
    ['no Worker in this engine', () => () => null],
    [
      'a worker that cannot start',
      () => () => {
        throw new Error('blocked by policy');
      },
    ],
    ['a worker that stops on its first batch', () => () => standIn({ crashOn: 'encrypt' })],
    ['a worker that stops while decrypting', () => () => standIn({ crashOn: 'decrypt' })],
    ['a worker that answers every batch with a failure', () => () => standIn({ failEvery: true })],
  ];
  it.each(fallbacks)('leave the work to the page with %s: same documents written and read', async (_, make) => {
    setCipherWorkerFactoryForTests(make());
    const secret = password();
    const { encrypted, raw } = await open(freshIndexedDb().storage, secret);
    const docs = Array.from({ length: MANY }, (_, i) => person(i));
    expect((await encrypted.bulkWrite(docs.map((document) => ({ document })) as never, 'test')).error).toEqual([]);
    const read = (await encrypted.query(ALL)).documents;
    expect(read.map((d) => [d.id, d.name, d.tags])).toEqual(docs.map((d) => [d.id, d.name, d.tags]));
    const stored = (await raw.findDocumentsById([docs[3].id as string], true))[0];
    expect(JSON.parse(createFieldCipher(secret).decrypt(stored.tags as string))).toEqual(docs[3].tags);
    await encrypted.close();
    await raw.close();
  });

  it('hand writes to the storage below in the order asked, a small one after a large one still encrypting', async () => {
    setCipherWorkerFactoryForTests(() => standIn());
    const base = memoryStorage();
    const order: string[] = [];
    const spied: RxStorage<unknown, unknown> = {
      ...base,
      async createStorageInstance(params) {
        const instance = await base.createStorageInstance(params);
        const write = instance.bulkWrite.bind(instance);
        instance.bulkWrite = (rows, context) => {
          order.push(context);
          return write(rows, context);
        };
        return instance;
      },
    };
    const { encrypted, raw } = await open(spied, password());
    const large = encrypted.bulkWrite(Array.from({ length: MANY }, (_, i) => ({ document: person(i) })) as never, 'large');
    const small = encrypted.bulkWrite([{ document: person(MANY + 1) }] as never, 'small');
    await Promise.all([large, small]);
    expect(order.filter((c) => c !== 'test')).toEqual(['large', 'small']);
    await encrypted.close();
    await raw.close();
  });

  it('name the field and document that does not open in a large read, as the page does', async () => {
    setCipherWorkerFactoryForTests(() => standIn());
    const secret = password();
    const { encrypted, raw } = await open(memoryStorage(), secret);
    const docs = Array.from({ length: MANY }, (_, i) => person(i));
    await encrypted.bulkWrite(docs.map((document) => ({ document })) as never, 'test');
    const [victim] = await raw.findDocumentsById([docs[1500].id as string], true);
    await raw.bulkWrite([{ previous: victim, document: { ...victim, name: 'not a stored field', _rev: '2-x' } }] as never, 'damage');
    await expect(encrypted.query(ALL)).rejects.toThrow(`(people.name of ${docs[1500].id})`);
    await encrypted.close();
    await raw.close();
  });
});
