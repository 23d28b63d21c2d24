/**
 * A workbook (xlsx) is a zip archive that the spreadsheet library inflates wholly in memory. A small
 * archive can inflate to gigabytes (a "zip bomb"), so before the library sees it:
 * - the sizes its members declare, in the central directory and in their local headers, must agree
 *   and add up to at most `MAX_INFLATED_BYTES`;
 * - each compressed member is inflated once as a stream, counting bytes and keeping none, and the
 *   archive is refused as soon as a member inflates past the size it declared.
 * Both take seconds at most, whatever the archive claims.
 */

import { ImportFileError } from './fileLimits';

/** What the members of one workbook may inflate to in all (a 100,000-row sheet is far below it). */
export const MAX_INFLATED_BYTES = 1024 * 1024 * 1024;

const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;

interface Member {
  method: number;
  compressed: number;
  inflated: number;
  dataStart: number;
}

function tooLarge(detail: string): ImportFileError {
  return new ImportFileError('inflated_too_large', detail);
}

export function isZip(bytes: Uint8Array): boolean {
  return bytes.length >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 0x03 && bytes[3] === 0x04;
}

function members(bytes: Uint8Array): Member[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let eocd = -1;
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 65_535); i--) {
    if (view.getUint32(i, true) === EOCD) {
      eocd = i;
      break;
    }
  }
  // Not an archive the library could read either; it reports that itself.
  if (eocd < 0) return [];
  const count = view.getUint16(eocd + 10, true);
  let at = view.getUint32(eocd + 16, true);
  const out: Member[] = [];
  for (let n = 0; n < count; n++) {
    if (at + 46 > bytes.length || view.getUint32(at, true) !== CENTRAL) break;
    const method = view.getUint16(at + 10, true);
    const compressed = view.getUint32(at + 20, true);
    const inflated = view.getUint32(at + 24, true);
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const local = view.getUint32(at + 42, true);
    at += 46 + nameLength + extraLength + commentLength;
    if (compressed === 0xffffffff || inflated === 0xffffffff) throw tooLarge('a member of 4 GiB or more');
    if (local + 30 > bytes.length || view.getUint32(local, true) !== LOCAL) continue;
    const flags = view.getUint16(local + 6, true);
    const localCompressed = view.getUint32(local + 18, true);
    const localInflated = view.getUint32(local + 22, true);
    // Without a data descriptor, the local header's sizes are the ones the library trusts.
    if ((flags & 0x8) === 0 && (localInflated !== inflated || localCompressed !== compressed)) throw tooLarge('member sizes that disagree');
    const dataStart = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
    out.push({ method, compressed, inflated, dataStart });
  }
  return out;
}

/** Refuses an archive whose members declare more than the bound in all. */
export function assertZipInflatedSize(bytes: Uint8Array, bound: number = MAX_INFLATED_BYTES): void {
  if (!isZip(bytes)) return;
  let total = 0;
  for (const m of members(bytes)) {
    total += m.inflated;
    if (total > bound) throw tooLarge(`more than ${bound} bytes once inflated`);
  }
}

/**
 * Inflates each compressed member as a stream, keeping nothing, and refuses the archive when one
 * inflates past its declared size (or the whole past the bound). Without a stream inflater in the
 * engine only the declared sizes are checked.
 */
export async function verifyZipInflation(bytes: Uint8Array, bound: number = MAX_INFLATED_BYTES): Promise<void> {
  if (!isZip(bytes)) return;
  assertZipInflatedSize(bytes, bound);
  if (typeof DecompressionStream === 'undefined') return;
  for (const m of members(bytes)) {
    if (m.method !== 8) continue;
    const end = Math.min(bytes.length, m.dataStart + m.compressed);
    const input = new Blob([bytes.subarray(m.dataStart, end) as Uint8Array<ArrayBuffer>]).stream();
    let stream: ReadableStream<Uint8Array>;
    try {
      stream = input.pipeThrough(new DecompressionStream('deflate-raw' as CompressionFormat));
    } catch {
      return; // An engine without the raw format: the declared sizes were checked.
    }
    const reader = stream.getReader();
    let seen = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        seen += value.byteLength;
        if (seen > m.inflated) {
          await reader.cancel();
          throw tooLarge('a member that inflates past its declared size');
        }
      }
    } catch (err) {
      if (err instanceof ImportFileError) throw err;
      // A corrupt stream is the library's to report.
      return;
    }
  }
}
