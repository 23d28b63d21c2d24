/**
 * Writing a version 2 backup file from the open clinic database (`writeV2BackupNative`). The file
 * is written to "<final path>.tmp" and renamed into place only when complete, so a backup file
 * exists whole or not at all; a write cut off part-way leaves only the temporary file, which a
 * later write to the same folder removes once it is an hour old.
 *
 * The header is written before the records are read, so its counts are those taken at the start;
 * records are then read a frame at a time, and each frame is encrypted and written while the next
 * ones are read (a bounded pipeline: FramePipeline). A stream whose layout differs from what the header announced (records added or removed
 * meanwhile) fails instead of producing a file that does not match its header.
 */

import { type ClinicDatabase } from '../../db';
import { APP_VERSION } from '../appVersion';
import { fs, path } from '../desktop';
import { getClinicId } from '../identity/clinicId';
import { readBootstrapRecord } from '../keys/bootstrapStore';
import { errorMessage, logInfo } from '../log';
import { checkBackupPassphrase, encodeSalt, encodeV2Header, v2Footer } from './codec';
import {
  countBackupRecords,
  presentBackupCollections,
  streamBackupCollections,
  type BackupProgressCallback,
} from './collect';
import { newBackupSalt } from './crypto';
import { FRAME_LAYOUT_DESYNC } from './errors';
import { BackupFileWriter } from './fileio';
import { openFrameSealer, type FrameSealer } from './frameSealer';
import { cleanupOrphanTmp, sha256OfFile } from './folders';
import { TMP_SUFFIX } from './filenames';
import {
  BACKUP_METADATA_VERSION,
  CLINIC_ID_ENTRY,
  framesFor,
  type BackupFramePayload,
  type BackupHeader,
  type BootstrapMeta,
  type FrameLayoutEntry,
} from './format';
import { resolveMigrationSource, type MigrationSource } from './migrationSource';

export interface WriteBackupOptions {
  includeArchive?: boolean;
  computeSha?: boolean;
}

/** Progress of a write: the collection being read and how far the whole file is. */
export interface WriteBackupProgress {
  collection: string;
  current: number;
  total: number;
  framesWritten: number;
  frameCount: number;
}

export interface WriteBackupResult {
  path: string;
  frameCount: number;
  counts: Record<string, number>;
  sizeBytes: number;
  sha256?: string;
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'backup', action, ...fields });
}

/** {salt, kdVersion} of the bootstrap record when it holds both; a failed read counts as none. */
export async function bootstrapMetaForBackup(): Promise<BootstrapMeta | undefined> {
  try {
    const record = await readBootstrapRecord();
    if (record && typeof record.salt === 'string' && typeof record.kdVersion === 'number') {
      return { salt: record.salt, kdVersion: record.kdVersion };
    }
  } catch {
    // no bootstrap metadata then
  }
  return undefined;
}

/** Counts of the live records (or of a pending migration's source) and the sources found. */
async function countForHeader(db: ClinicDatabase, includeArchive: boolean) {
  const counts: Record<string, number> = {};
  const sources = new Map<string, MigrationSource | null>();
  for (const name of presentBackupCollections(db, includeArchive)) {
    let source: MigrationSource | null = null;
    try {
      source = await resolveMigrationSource(db, name);
    } catch (err) {
      log('source-storage-count-failed', { collection: name, error: errorMessage(err) });
    }
    sources.set(name, source);
    counts[name] = source ? source.count : await countBackupRecords(db, name);
  }
  return { counts, sources };
}

/** The schema version of each collection's records as written: a pending migration's source version. */
export function schemaVersionsOf(db: ClinicDatabase, names: readonly string[], sources: Map<string, MigrationSource | null>): Record<string, number> {
  const out: Record<string, number> = {};
  for (const name of names) {
    const source = sources.get(name);
    const collection = (db.collections as unknown as Record<string, { schema: { version: number } } | undefined>)[name];
    if (source) out[name] = source.sourceVersion;
    else if (collection) out[name] = collection.schema.version;
  }
  return out;
}

// Record counts are compared too: a restore trusts the header's counts before it removes anything.
function sameLayout(a: readonly FrameLayoutEntry[], b: readonly FrameLayoutEntry[]): boolean {
  return (
    a.length === b.length &&
    a.every((e, i) => e.collection === b[i].collection && e.frameCount === b[i].frameCount && e.recordCount === b[i].recordCount)
  );
}

/** Frames handed over and not yet on disk while the next one is read from the database. */
export const FRAMES_IN_FLIGHT = 2;

/**
 * Frames go to the file in order, one write under way at a time, through a short pipeline: a frame
 * is sealed as soon as its records are read (in the sealer's worker, off the page's thread) and written
 * after the one before it, while the next frame is read from the database. At most
 * FRAMES_IN_FLIGHT frames are handed over and unwritten, so memory stays at a few frames whatever
 * the size of the database. A failed seal or write fails the next push or the drain.
 */
class FramePipeline {
  written = 0;
  /** Time the database walk waited for the disk, and the disk for the sealer (for the log). */
  waitedForWritesMs = 0;
  waitedForSealsMs = 0;
  private tail: Promise<void> = Promise.resolve();
  private readonly inFlight: Promise<void>[] = [];
  private failure: { error: unknown } | null = null;

  constructor(
    private readonly file: BackupFileWriter,
    private readonly sealer: FrameSealer,
  ) {}

  /** Hands a frame over; resolves once fewer than FRAMES_IN_FLIGHT others are ahead of the disk. */
  async push(payload: BackupFramePayload): Promise<void> {
    this.throwIfFailed();
    const sealed = this.sealer.seal(payload);
    // Its failure is taken up when its turn to be written comes.
    sealed.catch(() => undefined);
    const done = this.tail
      .then(async () => {
        const started = performance.now();
        const frame = await sealed;
        this.waitedForSealsMs += performance.now() - started;
        if (this.failure) return;
        await this.file.write(frame);
        this.written += 1;
      })
      .catch((error: unknown) => {
        this.failure ??= { error };
      });
    this.tail = done;
    this.inFlight.push(done);
    const started = performance.now();
    while (this.inFlight.length > FRAMES_IN_FLIGHT) await this.inFlight.shift();
    this.waitedForWritesMs += performance.now() - started;
    this.throwIfFailed();
  }

  async drain(): Promise<void> {
    await this.tail;
    this.inFlight.length = 0;
    this.throwIfFailed();
  }

  /** Waits for the writes under way, whatever their outcome (before the file is closed). */
  settled(): Promise<void> {
    return this.tail;
  }

  private throwIfFailed(): void {
    if (this.failure) throw this.failure.error;
  }
}

export async function writeV2BackupNative(
  db: ClinicDatabase,
  finalPath: string,
  passphrase: string,
  onProgress?: (progress: WriteBackupProgress) => void,
  options: WriteBackupOptions = {},
): Promise<WriteBackupResult> {
  checkBackupPassphrase(passphrase);
  const includeArchive = options.includeArchive ?? true;
  const tmpPath = finalPath + TMP_SUFFIX;
  await cleanupOrphanTmp(finalPath);

  const { counts, sources } = await countForHeader(db, includeArchive);
  const entries: FrameLayoutEntry[] = Object.entries(counts).map(([collection, recordCount]) => ({
    collection,
    frameCount: framesFor(recordCount),
    recordCount,
  }));
  entries.push({ collection: CLINIC_ID_ENTRY, frameCount: 1, recordCount: 1 });
  const frameCount = entries.reduce((sum, e) => sum + e.frameCount, 0);

  const salt = newBackupSalt();
  const sealer = await openFrameSealer(passphrase, salt);
  const header: BackupHeader = {
    version: BACKUP_METADATA_VERSION,
    createdAt: Date.now(),
    appVersion: APP_VERSION,
    collections: counts,
    frameCount,
    framesPerCollection: entries,
    salt: encodeSalt(salt),
  };
  let file: BackupFileWriter;
  try {
    const bootstrapMeta = await bootstrapMetaForBackup();
    if (bootstrapMeta) header.bootstrapMeta = bootstrapMeta;
    header.schemaVersions = schemaVersionsOf(db, Object.keys(counts), sources);
    await fs.mkdir(await path.dirname(tmpPath), { recursive: true });
    file = await BackupFileWriter.create(tmpPath);
  } catch (err) {
    sealer.close();
    throw err;
  }
  const frames = new FramePipeline(file, sealer);
  let streamed: FrameLayoutEntry[];
  try {
    await file.write(encodeV2Header(header));
    const onCollectionProgress: BackupProgressCallback = (p) => onProgress?.({ ...p, framesWritten: frames.written, frameCount });
    const result = await streamBackupCollections(
      db,
      (collection, records, _isLast, frameIndex) => frames.push({ collection, frameIndex, records }),
      onCollectionProgress,
      { includeArchive, snapshotCaps: counts, preResolvedMigratingSources: sources },
    );
    await frames.push({ collection: CLINIC_ID_ENTRY, frameIndex: 0, records: [{ clinicId: getClinicId() }] });
    streamed = [...result.framesPerCollection, { collection: CLINIC_ID_ENTRY, frameCount: 1, recordCount: 1 }];
    await frames.drain();
    await file.write(v2Footer());
  } finally {
    await frames.settled();
    sealer.close();
    await file.close().catch(() => undefined);
  }
  const framesWritten = frames.written;
  if (!sameLayout(streamed, entries)) throw new Error(FRAME_LAYOUT_DESYNC);

  let sha256: string | undefined;
  if (options.computeSha) sha256 = await sha256OfFile(tmpPath);
  await fs.rename(tmpPath, finalPath);
  log('v2-native-write', {
    path: finalPath,
    frameCount,
    sizeBytes: file.written,
    computedSha: sha256 !== undefined,
    waitedForWritesMs: Math.round(frames.waitedForWritesMs),
    waitedForSealsMs: Math.round(frames.waitedForSealsMs),
  });
  onProgress?.({ collection: 'done', current: frameCount, total: frameCount, framesWritten, frameCount });
  return { path: finalPath, frameCount, counts, sizeBytes: file.written, ...(sha256 ? { sha256 } : {}) };
}
