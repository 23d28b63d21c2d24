/**
 * Exact reads and complete writes over the shell's file handles. The shell hands bytes across as
 * base64, one call per read or write, so reads go through a buffer of READ_AHEAD bytes (a frame's
 * length field and its body then cost one call, not two) and every read asks for an exact count:
 * short reads are repeated, and the end of the file inside a read is "backup.truncated". A
 * sequential read (a restore's frames) fetches the next chunk while the caller decrypts and writes.
 */

import { fs, SeekMode, type FileHandle } from '../desktop';
import { shortWrite, truncatedRead } from './errors';

const READ_AHEAD = 4 * 1024 * 1024;

type Chunk = { bytes: Uint8Array } | { error: unknown };

export class BackupFileReader {
  private buffer: Uint8Array = new Uint8Array(0);
  private at = 0;
  /** File offset of buffer[0]. */
  private bufferStart = 0;
  /** Streaming: the chunk after the buffer is read while the caller works on what it has. */
  private streaming = false;
  private ahead: Promise<Chunk> | null = null;

  private constructor(
    private readonly handle: FileHandle,
    readonly size: number,
  ) {}

  static async open(path: string): Promise<BackupFileReader> {
    const handle = await fs.open(path, { read: true });
    try {
      const info = await handle.stat();
      return new BackupFileReader(handle, info.size);
    } catch (err) {
      await handle.close().catch(() => undefined);
      throw err;
    }
  }

  /** The file offset of the next byte readExact returns. */
  get position(): number {
    return this.bufferStart + this.at;
  }

  /**
   * Moves to offset. With `stream` the reads from there on are sequential: each chunk of the file
   * is fetched while the one before is being used (two chunks held at most).
   */
  async seek(offset: number, stream = false): Promise<void> {
    this.streaming = stream;
    const relative = offset - this.bufferStart;
    if (relative >= 0 && relative <= this.buffer.length) {
      this.at = relative;
    } else {
      await this.settleAhead();
      await this.handle.seek(offset, SeekMode.Start);
      this.buffer = new Uint8Array(0);
      this.at = 0;
      this.bufferStart = offset;
    }
    this.readAheadIfStreaming();
  }

  async readExact(count: number): Promise<Uint8Array> {
    // A length read from the file itself is checked against the file's size before any allocation.
    const remaining = this.size - this.position;
    if (count > remaining) throw new Error(truncatedRead(count, Math.max(0, remaining)));
    const available = this.buffer.length - this.at;
    if (available >= count) {
      const out = this.buffer.subarray(this.at, this.at + count);
      this.at += count;
      return out;
    }
    const out = new Uint8Array(count);
    out.set(this.buffer.subarray(this.at), 0);
    let got = available;
    // The handle (or the read ahead) stands right after the buffer's last byte.
    let fileAt = this.bufferStart + this.buffer.length;
    this.buffer = new Uint8Array(0);
    this.at = 0;
    this.bufferStart = fileAt;
    while (got < count) {
      const chunk = await this.nextChunk(count - got);
      const n = chunk.length;
      if (n === 0) throw new Error(truncatedRead(count, got));
      const take = Math.min(n, count - got);
      out.set(chunk.subarray(0, take), got);
      got += take;
      fileAt += n;
      // Read ahead: keep what the next reads will ask for.
      this.buffer = take < n ? chunk.subarray(take, n) : new Uint8Array(0);
      this.bufferStart = fileAt - this.buffer.length;
    }
    this.readAheadIfStreaming();
    return out;
  }

  /**
   * Exactly `count` bytes at `offset`, read without the read-ahead buffer (a walk over the frames'
   * length fields asks for 4 bytes at a time). A range past the end fails before anything is read.
   */
  async readAt(offset: number, count: number): Promise<Uint8Array> {
    if (offset < 0 || count < 0 || offset + count > this.size) throw new Error(truncatedRead(count, Math.max(0, this.size - offset)));
    await this.settleAhead();
    this.streaming = false;
    await this.handle.seek(offset, SeekMode.Start);
    const out = new Uint8Array(count);
    let got = 0;
    while (got < count) {
      const n = (await this.handle.read(out.subarray(got))) ?? 0;
      if (n === 0) throw new Error(truncatedRead(count, got));
      got += n;
    }
    this.buffer = new Uint8Array(0);
    this.at = 0;
    this.bufferStart = offset + count;
    return out;
  }

  async close(): Promise<void> {
    await this.settleAhead();
    return this.handle.close();
  }

  private async readChunk(length: number): Promise<Uint8Array> {
    const chunk = new Uint8Array(length);
    const n = await this.handle.read(chunk);
    return chunk.subarray(0, n ?? 0);
  }

  private async nextChunk(wanted: number): Promise<Uint8Array> {
    const ahead = this.ahead;
    this.ahead = null;
    if (ahead) {
      const chunk = await ahead;
      if ('error' in chunk) throw chunk.error;
      if (chunk.bytes.length > 0 || wanted <= 0) return chunk.bytes;
    }
    return this.readChunk(Math.max(wanted, READ_AHEAD));
  }

  private readAheadIfStreaming(): void {
    if (!this.streaming || this.ahead || this.bufferStart + this.buffer.length >= this.size) return;
    this.ahead = this.readChunk(READ_AHEAD).then(
      (bytes) => ({ bytes }),
      (error: unknown) => ({ error }),
    );
  }

  /** Lets a read ahead finish and drops it: the handle's position is ours again. */
  private async settleAhead(): Promise<void> {
    const ahead = this.ahead;
    this.ahead = null;
    if (ahead) await ahead;
  }
}

export class BackupFileWriter {
  written = 0;

  private constructor(private readonly handle: FileHandle) {}

  /** Opens for writing, creating the file or truncating what it held. */
  static async create(path: string): Promise<BackupFileWriter> {
    return new BackupFileWriter(await fs.open(path, { write: true, create: true, truncate: true }));
  }

  /** Writes all the bytes; a write that takes none of them fails. */
  async write(bytes: Uint8Array): Promise<void> {
    let done = 0;
    while (done < bytes.length) {
      const n = await this.handle.write(done === 0 ? bytes : bytes.subarray(done));
      if (!n || n <= 0) throw new Error(shortWrite(done, bytes.length));
      done += n;
      this.written += n;
    }
  }

  close(): Promise<void> {
    return this.handle.close();
  }
}
