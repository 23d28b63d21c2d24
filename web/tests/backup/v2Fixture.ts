// Version 2 files built piece by piece from the codec, so that a test can reorder, drop or alter
// frames and header fields the way a damaged or forged file would.
import { concatBytes, encodeSalt, encodeV2Header, sealFrame, v2Footer } from '../../src/lib/backup/codec';
import { deriveBackupKey, newBackupSalt } from '../../src/lib/backup/crypto';
import { CLINIC_ID_ENTRY, EXPORT_CHUNK_SIZE, framesFor, type BackupHeader, type BackupRecord } from '../../src/lib/backup/format';

export const PASSPHRASE = 'clinic-password-1';

export interface V2Parts {
  header: BackupHeader;
  frames: Uint8Array[];
  /** Collection and frameIndex of each frame. */
  layout: { collection: string; frameIndex: number }[];
  key: CryptoKey;
}

export async function v2Parts(
  data: Record<string, BackupRecord[]>,
  { passphrase = PASSPHRASE, appVersion = '0.3.31', clinicId = 'mv-ABCD-EFGH-JKMN' } = {},
): Promise<V2Parts> {
  const salt = newBackupSalt();
  const key = await deriveBackupKey(passphrase, salt);
  const entries = Object.entries(data).map(([collection, records]) => ({
    collection,
    frameCount: framesFor(records.length),
    recordCount: records.length,
  }));
  entries.push({ collection: CLINIC_ID_ENTRY, frameCount: 1, recordCount: 1 });
  const header: BackupHeader = {
    version: '1.0',
    createdAt: 1_750_000_000_000,
    appVersion,
    collections: Object.fromEntries(Object.entries(data).map(([c, r]) => [c, r.length])),
    frameCount: entries.reduce((s, e) => s + e.frameCount, 0),
    framesPerCollection: entries,
    salt: encodeSalt(salt),
  };
  const frames: Uint8Array[] = [];
  const layout: { collection: string; frameIndex: number }[] = [];
  for (const [collection, records] of [...Object.entries(data), [CLINIC_ID_ENTRY, [{ clinicId }]] as const]) {
    for (let i = 0; i * EXPORT_CHUNK_SIZE < records.length; i += 1) {
      frames.push(await sealFrame(key, { collection, frameIndex: i, records: records.slice(i * EXPORT_CHUNK_SIZE, (i + 1) * EXPORT_CHUNK_SIZE) }));
      layout.push({ collection, frameIndex: i });
    }
  }
  return { header, frames, layout, key };
}

export function assemble(parts: { header: BackupHeader; frames: Uint8Array[] }, headerBytes?: Uint8Array): Uint8Array<ArrayBuffer> {
  return concatBytes([headerBytes ?? encodeV2Header(parts.header), ...parts.frames, v2Footer()]);
}

export function records(prefix: string, n: number): BackupRecord[] {
  return Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, updatedAt: 1_750_000_000_000 + i, hlc: `${1_750_000_000_000 + i}:0:dev-a` }));
}
