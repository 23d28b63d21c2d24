/**
 * A zip archive written as a stream (the container of an xlsx workbook): each entry's header, its
 * bytes deflated as they come (the platform's CompressionStream; stored where it has none), a data
 * descriptor with the CRC and the sizes, and the central directory at the end. Nothing but the
 * current chunk is held, so a workbook of 200,000 patients never sits whole in memory.
 */

export interface ByteSink {
  write(bytes: Uint8Array): Promise<void>;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(crc: number, bytes: Uint8Array): number {
  let c = ~crc;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

const FLAG_DESCRIPTOR = 0x0008;
const FLAG_UTF8 = 0x0800;
// 1 January 2000, 00:00 in DOS form: the entries' time is of no use to anyone.
const DOS_TIME = 0;
const DOS_DATE = ((2000 - 1980) << 9) | (1 << 5) | 1;

function deflateAvailable(): boolean {
  try {
    new CompressionStream('deflate-raw');
    return true;
  } catch {
    return false;
  }
}

interface Entry {
  name: Uint8Array;
  method: number;
  crc: number;
  compressed: number;
  size: number;
  offset: number;
}

export class ZipStream {
  private offset = 0;
  private readonly entries: Entry[] = [];
  private readonly method = deflateAvailable() ? 8 : 0;

  constructor(private readonly sink: ByteSink) {}

  private async out(bytes: Uint8Array): Promise<void> {
    if (bytes.length === 0) return;
    this.offset += bytes.length;
    await this.sink.write(bytes);
  }

  /** Writes one entry whose content is produced by `fill`, which writes through the given function. */
  async entry(name: string, fill: (write: (bytes: Uint8Array) => Promise<void>) => Promise<void>): Promise<void> {
    const entry: Entry = { name: new TextEncoder().encode(name), method: this.method, crc: 0, compressed: 0, size: 0, offset: this.offset };
    const head = new DataView(new ArrayBuffer(30));
    head.setUint32(0, 0x04034b50, true);
    head.setUint16(4, 20, true);
    head.setUint16(6, FLAG_DESCRIPTOR | FLAG_UTF8, true);
    head.setUint16(8, entry.method, true);
    head.setUint16(10, DOS_TIME, true);
    head.setUint16(12, DOS_DATE, true);
    head.setUint16(26, entry.name.length, true);
    await this.out(new Uint8Array(head.buffer));
    await this.out(entry.name);
    const start = this.offset;
    if (entry.method === 0) {
      await fill(async (bytes) => {
        entry.crc = crc32(entry.crc, bytes);
        entry.size += bytes.length;
        await this.out(bytes);
      });
    } else {
      const deflate = new CompressionStream('deflate-raw');
      const writer = deflate.writable.getWriter();
      const reader = deflate.readable.getReader();
      const pump = (async () => {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          await this.out(value);
        }
      })();
      await fill(async (bytes) => {
        entry.crc = crc32(entry.crc, bytes);
        entry.size += bytes.length;
        await writer.write(bytes as Uint8Array<ArrayBuffer>);
      });
      await writer.close();
      await pump;
    }
    entry.compressed = this.offset - start;
    const descriptor = new DataView(new ArrayBuffer(16));
    descriptor.setUint32(0, 0x08074b50, true);
    descriptor.setUint32(4, entry.crc, true);
    descriptor.setUint32(8, entry.compressed, true);
    descriptor.setUint32(12, entry.size, true);
    await this.out(new Uint8Array(descriptor.buffer));
    this.entries.push(entry);
  }

  /** The central directory and its end record. */
  async finish(): Promise<void> {
    const directoryStart = this.offset;
    for (const e of this.entries) {
      const rec = new DataView(new ArrayBuffer(46));
      rec.setUint32(0, 0x02014b50, true);
      rec.setUint16(4, 20, true);
      rec.setUint16(6, 20, true);
      rec.setUint16(8, FLAG_DESCRIPTOR | FLAG_UTF8, true);
      rec.setUint16(10, e.method, true);
      rec.setUint16(12, DOS_TIME, true);
      rec.setUint16(14, DOS_DATE, true);
      rec.setUint32(16, e.crc, true);
      rec.setUint32(20, e.compressed, true);
      rec.setUint32(24, e.size, true);
      rec.setUint16(28, e.name.length, true);
      rec.setUint32(42, e.offset, true);
      await this.out(new Uint8Array(rec.buffer));
      await this.out(e.name);
    }
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, this.entries.length, true);
    end.setUint16(10, this.entries.length, true);
    end.setUint32(12, this.offset - directoryStart, true);
    end.setUint32(16, directoryStart, true);
    await this.out(new Uint8Array(end.buffer));
  }
}
