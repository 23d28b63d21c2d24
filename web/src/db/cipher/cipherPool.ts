/**
 * The field cipher spread over a few workers, for the large reads and writes of the database (an
 * import's chunks, a whole-collection read): each worker holds a FieldCipher of the same password
 * and a batch is cut into one contiguous slice per worker. The page keeps its own cipher for small
 * writes and reads, where a round trip costs more than the work, and for every case where the
 * workers are not there: no Worker in this engine, one that fails to start or stops, an answer
 * that is a failure. Callers then do the batch on the page, so a result never depends on where it
 * was computed (the stored form is the same either way; only the random salts differ).
 *
 * The password crosses to the workers once, in the first message, and goes nowhere else.
 */

import { createFieldCipher, type FieldCipher, type SaltSource } from './fieldCipher';

// The engine's own promises: a read hands batches over from inside a Dexie transaction, where the
// global Promise is Dexie's and a worker's failure (handled here) would abort that transaction.
// Dexie also replaces the statics (all, resolve) there, so none of them is used below.
export const NativePromise: PromiseConstructor = Promise;

export type CipherRequest =
  | { type: 'key'; password: string }
  | { type: 'encrypt'; id: number; texts: string[] }
  | { type: 'decrypt'; id: number; stored: string[] };

/** `out`: the stored texts of an encrypt, the parsed values of a decrypt. */
export type CipherReply = { type: 'done'; id: number; out: unknown[] } | { type: 'failed'; id: number; error: string };

/** The worker's side: answers each request in turn with a cipher of the password it was given. */
export class FieldCipherCore {
  private cipher: FieldCipher | null = null;

  constructor(
    private readonly reply: (message: CipherReply) => void,
    private readonly salts?: SaltSource,
  ) {}

  handle(request: CipherRequest): void {
    if (request.type === 'key') {
      this.cipher = createFieldCipher(request.password, this.salts);
      return;
    }
    try {
      const cipher = this.cipher;
      if (!cipher) throw new Error('no key');
      const out =
        request.type === 'encrypt'
          ? request.texts.map((text) => cipher.encrypt(text))
          : request.stored.map((stored) => JSON.parse(cipher.decrypt(stored)) as unknown);
      this.reply({ type: 'done', id: request.id, out });
    } catch (err) {
      // Only the reason: the page does the batch again itself and reports what it finds.
      this.reply({ type: 'failed', id: request.id, error: err instanceof Error ? err.message : String(err) });
    }
  }
}

/** What the pool needs of a worker: a real one, or a stand-in in tests. */
export interface CipherWorkerLike {
  postMessage(message: CipherRequest): void;
  terminate(): void;
  onmessage: ((event: MessageEvent<CipherReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

export type CipherWorkerFactory = () => CipherWorkerLike | null;

const startModuleWorker: CipherWorkerFactory = () =>
  typeof Worker === 'undefined'
    ? null
    : (new Worker(new URL('../../workers/fieldCipher.worker.ts', import.meta.url), {
        type: 'module',
        name: 'morvid-field-cipher',
      }) as unknown as CipherWorkerLike);

let workerFactory: CipherWorkerFactory = startModuleWorker;

/** Tests choose the workers (null: the default, module workers where there are any). */
export function setCipherWorkerFactoryForTests(factory: CipherWorkerFactory | null): void {
  workerFactory = factory ?? startModuleWorker;
}

/** A batch smaller than this many fields is done on the page: the round trip would cost more. */
export const POOL_MIN_FIELDS = 2048;
// Slices smaller than this are not worth a worker of their own.
const MIN_SLICE = 512;

function defaultSize(): number {
  const cores = typeof navigator !== 'undefined' && navigator.hardwareConcurrency ? navigator.hardwareConcurrency : 2;
  return Math.max(1, Math.min(3, cores - 1));
}

interface Pending {
  resolve(out: unknown[]): void;
  reject(error: Error): void;
}

class PoolWorker {
  private readonly pending = new Map<number, Pending>();

  constructor(
    private readonly worker: CipherWorkerLike,
    password: string,
    onBroken: (error: Error) => void,
  ) {
    worker.onmessage = (event) => {
      const reply = event.data;
      const waiting = this.pending.get(reply.id);
      if (!waiting) return;
      this.pending.delete(reply.id);
      if (reply.type === 'done') waiting.resolve(reply.out);
      else waiting.reject(new Error(`field cipher worker: ${reply.error}`));
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      const error = new Error(`field cipher worker stopped: ${event.message || 'worker error'}`);
      this.failAll(error);
      onBroken(error);
    };
    worker.postMessage({ type: 'key', password });
  }

  run(request: { type: 'encrypt'; id: number; texts: string[] } | { type: 'decrypt'; id: number; stored: string[] }): Promise<unknown[]> {
    return new NativePromise((resolve, reject) => {
      this.pending.set(request.id, { resolve, reject });
      this.worker.postMessage(request);
    });
  }

  failAll(error: Error): void {
    for (const waiting of this.pending.values()) waiting.reject(error);
    this.pending.clear();
  }

  terminate(): void {
    this.failAll(new Error('field cipher worker ended'));
    this.worker.terminate();
  }
}

export class CipherPool {
  private workers: PoolWorker[] | null = null;
  private broken = false;
  private nextId = 1;

  constructor(
    private readonly password: string,
    private readonly size = defaultSize(),
  ) {}

  /** Whether a batch of `fields` fields goes to the workers (they are started on the first one). */
  takes(fields: number): boolean {
    return fields >= POOL_MIN_FIELDS && this.start() !== null;
  }

  /** The stored texts of `texts`, in order; rejects when the workers cannot do it. */
  encrypt(texts: string[]): Promise<string[]> {
    return this.spread(texts, (id, texts) => ({ type: 'encrypt', id, texts })) as Promise<string[]>;
  }

  /** The parsed values of `stored`, in order; rejects when the workers cannot do it (or one does not open). */
  decrypt(stored: string[]): Promise<unknown[]> {
    return this.spread(stored, (id, stored) => ({ type: 'decrypt', id, stored }));
  }

  close(): void {
    this.broken = true;
    for (const worker of this.workers ?? []) worker.terminate();
    this.workers = null;
  }

  private start(): PoolWorker[] | null {
    if (this.broken) return null;
    if (this.workers) return this.workers;
    const workers: PoolWorker[] = [];
    try {
      for (let i = 0; i < this.size; i++) {
        const worker = workerFactory();
        if (!worker) break;
        workers.push(new PoolWorker(worker, this.password, () => this.close()));
      }
    } catch {
      // A worker that cannot start (a policy, a missing script): the page does the work.
    }
    if (workers.length === 0) {
      this.broken = true;
      return null;
    }
    this.workers = workers;
    return workers;
  }

  private async spread<T>(items: T[], request: (id: number, slice: T[]) => Parameters<PoolWorker['run']>[0]): Promise<unknown[]> {
    const workers = this.start();
    if (!workers) throw new Error('field cipher workers not available');
    const slices = Math.max(1, Math.min(workers.length, Math.floor(items.length / MIN_SLICE)));
    const per = Math.ceil(items.length / slices);
    const parts: Promise<unknown[]>[] = [];
    for (let s = 0; s < slices; s++) parts.push(workers[s].run(request(this.nextId++, items.slice(s * per, (s + 1) * per))));
    // Each failure is reported by the await below; none is left unhandled meanwhile.
    for (const part of parts) part.catch(() => undefined);
    const answers: unknown[][] = [];
    for (const part of parts) answers.push(await part);
    return answers.length === 1 ? answers[0] : answers.flat();
  }
}
