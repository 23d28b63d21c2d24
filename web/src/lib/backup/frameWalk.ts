/**
 * A walk over a version 2 file's frames by their length fields alone: nothing is decrypted and no
 * frame body is read. It tells whether every frame the header announces is there, within the
 * bytes before the footer, and whether the last one ends right at the footer; and where the first
 * frames and the clinic identifier's frame are. Each length is checked against the file's bounds
 * before the walk moves on, so a forged length costs nothing.
 */

import { readU32 } from './codec';
import { CLINIC_ID_ENTRY, type BackupHeader } from './format';

export interface FramePlace {
  /** Offset of the frame's length field. */
  offset: number;
  /** The frame's length field value (bytes after the length field). */
  length: number;
}

export interface FrameWalk {
  /** The first two frames of the file. */
  first: FramePlace[];
  clinicIdFrame: FramePlace | null;
  /** Where the walk ended: the end of the last frame, or where a frame ran past the limit. */
  end: number;
  walked: number;
  /** The frame (index in the file) whose length field or body runs past the limit, if any. */
  overrun: { frameInFile: number; length: number } | null;
}

export async function walkFrameLengths(
  readAt: (offset: number, count: number) => Promise<Uint8Array>,
  header: BackupHeader,
  framesStart: number,
  limit: number,
): Promise<FrameWalk> {
  const first: FramePlace[] = [];
  let clinicIdFrame: FramePlace | null = null;
  let offset = framesStart;
  let walked = 0;
  for (const entry of header.framesPerCollection) {
    for (let i = 0; i < entry.frameCount; i += 1) {
      if (offset + 4 > limit) return { first, clinicIdFrame, end: offset, walked, overrun: { frameInFile: walked, length: 0 } };
      const length = readU32(await readAt(offset, 4), 0);
      if (offset + 4 + length > limit) return { first, clinicIdFrame, end: offset, walked, overrun: { frameInFile: walked, length } };
      const place = { offset, length };
      if (first.length < 2) first.push(place);
      if (entry.collection === CLINIC_ID_ENTRY && i === 0) clinicIdFrame = place;
      offset += 4 + length;
      walked += 1;
    }
  }
  return { first, clinicIdFrame, end: offset, walked, overrun: null };
}
