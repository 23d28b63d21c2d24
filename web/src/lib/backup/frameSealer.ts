/**
 * Sealing a backup's frames off the page's thread. A dedicated worker derives the file's key once
 * from the passphrase's bytes (handed over and zeroed on both sides) and then turns each frame's
 * records into the sealed frame bytes: JSON text, UTF-8, AES-256-GCM, the frame's layout. Records go
 * over as structured data, sealed bytes come back as transferred buffers, so the page only reads
 * the database and hands bytes to the shell.
 *
 * `FrameSealCore` is the worker's whole logic; the page runs the same core itself where no worker
 * can start (tests under Node, a web view that refuses the worker), so the file is the same either
 * way.
 */

import { sealFrame } from './codec';
import { deriveBackupKeyFromBytes, randomBytes, utf8Encode } from './crypto';
import { IV_LENGTH, type BackupFramePayload } from './format';
import { errorMessage, logWarn } from '../log';

export type SealRequest =
  | { type: 'key'; passphrase: Uint8Array<ArrayBuffer>; salt: Uint8Array<ArrayBuffer> }
  | { type: 'seal'; id: number; payload: BackupFramePayload };

export type SealReply =
  | { type: 'key-ready' }
  | { type: 'sealed'; id: number; frame: ArrayBuffer }
  /** id null: the key could not be derived. */
  | { type: 'failed'; id: number | null; error: string };

export type IvSource = () => Uint8Array<ArrayBuffer>;

const randomIv: IvSource = () => randomBytes(IV_LENGTH);

export class FrameSealCore {
  private key: Promise<CryptoKey> | null = null;

  constructor(
    private readonly reply: (message: SealReply, transfer: Transferable[]) => void,
    private readonly nextIv: IvSource = randomIv,
  ) {}

  async handle(request: SealRequest): Promise<void> {
    if (request.type === 'key') {
      this.key = deriveBackupKeyFromBytes(request.passphrase, request.salt);
      try {
        await this.key;
        this.reply({ type: 'key-ready' }, []);
      } catch (err) {
        this.reply({ type: 'failed', id: null, error: errorMessage(err) }, []);
      }
      return;
    }
    // Taken before any wait: frames are handed over in file order and take their IVs in it.
    const iv = this.nextIv();
    try {
      if (!this.key) throw new Error('the backup key is not derived yet');
      const frame = await sealFrame(await this.key, request.payload, iv);
      this.reply({ type: 'sealed', id: request.id, frame: frame.buffer }, [frame.buffer]);
    } catch (err) {
      this.reply({ type: 'failed', id: request.id, error: errorMessage(err) }, []);
    }
  }
}

/** What the sealer needs of a worker: a real one, or a stand-in in tests. */
export interface SealWorkerLike {
  postMessage(message: SealRequest, transfer: Transferable[]): void;
  terminate(): void;
  onmessage: ((event: MessageEvent<SealReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

export type SealWorkerFactory = () => SealWorkerLike | null;

const startModuleWorker: SealWorkerFactory = () =>
  typeof Worker === 'undefined'
    ? null
    : (new Worker(new URL('../../workers/backupSeal.worker.ts', import.meta.url), {
        type: 'module',
        name: 'morvid-backup-seal',
      }) as unknown as SealWorkerLike);

let workerFactory: SealWorkerFactory = startModuleWorker;

/** Tests choose the worker (null: the default, a module worker where there is one). */
export function setSealWorkerFactoryForTests(factory: SealWorkerFactory | null): void {
  workerFactory = factory ?? startModuleWorker;
}

export interface FrameSealer {
  /** The sealed frame; its records were copied when this returned, the caller may drop them. */
  seal(payload: BackupFramePayload): Promise<Uint8Array<ArrayBuffer>>;
  /** Ends the worker; frames not yet sealed fail. */
  close(): void;
}

interface Pending {
  resolve(frame: Uint8Array<ArrayBuffer>): void;
  reject(error: unknown): void;
}

class WorkerSealer implements FrameSealer {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private keyReady: { resolve(): void; reject(error: unknown): void } | null = null;
  private broken: Error | null = null;

  constructor(private readonly worker: SealWorkerLike) {
    worker.onmessage = (event) => this.onReply(event.data);
    worker.onerror = (event) => {
      event.preventDefault?.();
      this.fail(new Error(`backup sealer stopped: ${event.message || 'worker error'}`));
    };
  }

  /** Resolves once the worker holds the key; rejects if it cannot start or derive it. */
  start(passphrase: Uint8Array<ArrayBuffer>, salt: Uint8Array): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      this.keyReady = { resolve, reject };
      const saltCopy = new Uint8Array(salt);
      try {
        this.worker.postMessage({ type: 'key', passphrase, salt: saltCopy }, [passphrase.buffer]);
      } finally {
        // Zeroed here too in case the buffer was copied rather than moved.
        if (passphrase.byteLength > 0) passphrase.fill(0);
      }
    });
  }

  seal(payload: BackupFramePayload): Promise<Uint8Array<ArrayBuffer>> {
    if (this.broken) return Promise.reject(this.broken);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.worker.postMessage({ type: 'seal', id, payload }, []);
      } catch (err) {
        this.pending.delete(id);
        reject(err);
      }
    });
  }

  close(): void {
    this.worker.terminate();
    this.fail(new Error('backup sealer closed'));
  }

  private onReply(reply: SealReply): void {
    if (reply.type === 'key-ready') {
      this.keyReady?.resolve();
      this.keyReady = null;
    } else if (reply.type === 'sealed') {
      const call = this.pending.get(reply.id);
      this.pending.delete(reply.id);
      call?.resolve(new Uint8Array(reply.frame));
    } else if (reply.id === null) {
      this.keyReady?.reject(new Error(reply.error));
      this.keyReady = null;
    } else {
      const call = this.pending.get(reply.id);
      this.pending.delete(reply.id);
      call?.reject(new Error(reply.error));
    }
  }

  private fail(error: Error): void {
    this.broken ??= error;
    this.keyReady?.reject(error);
    this.keyReady = null;
    for (const call of this.pending.values()) call.reject(error);
    this.pending.clear();
  }
}

/** The same core in the page: no messages, the same bytes. */
class PageSealer implements FrameSealer {
  private key: Promise<CryptoKey>;

  constructor(passphrase: Uint8Array<ArrayBuffer>, salt: Uint8Array) {
    this.key = deriveBackupKeyFromBytes(passphrase, salt);
  }

  ready(): Promise<void> {
    return this.key.then(() => undefined);
  }

  async seal(payload: BackupFramePayload): Promise<Uint8Array<ArrayBuffer>> {
    return sealFrame(await this.key, payload);
  }

  close(): void {
    this.key = Promise.reject(new Error('backup sealer closed'));
    this.key.catch(() => undefined);
  }
}

/**
 * A sealer holding the key of passphrase and salt: in a worker where one starts, in the page
 * otherwise (and when the worker fails before it holds the key).
 */
export async function openFrameSealer(passphrase: string, salt: Uint8Array): Promise<FrameSealer> {
  let worker: SealWorkerLike | null = null;
  try {
    worker = workerFactory();
  } catch (err) {
    logWarn({ context: 'backup', action: 'seal-worker-unavailable', error: errorMessage(err) });
  }
  if (worker) {
    const sealer = new WorkerSealer(worker);
    try {
      await sealer.start(utf8Encode(passphrase), salt);
      return sealer;
    } catch (err) {
      sealer.close();
      logWarn({ context: 'backup', action: 'seal-worker-failed', error: errorMessage(err) });
    }
  }
  const sealer = new PageSealer(utf8Encode(passphrase), salt);
  await sealer.ready();
  return sealer;
}
