/**
 * Every pull compares this device's schema versions with those the hub declares. A device older
 * than the hub stops pulling everywhere (it would misread the documents) and its local writes are
 * blocked until it is updated; a collection whose version differs from a declared one holds alone.
 * A hub that declares nothing never blocks.
 */

import {
  blockedCollections,
  compareSchemaVersions,
  hubSchemaVersions,
  schemaMismatch,
  schemaRole,
  type ClinicDatabase,
  type SchemaVersionMap,
} from '../../../db';
import { logInfo } from '../../log';
import { replicatedCollections } from '../collections';
import { clearImpediment, raiseImpediment } from '../status/syncStatus';
import type { PullReply } from './hubCommands';

export type SchemaVerdict = 'go' | 'schema-unadvertised-block' | 'schema-hold';

/** The local version of each replicated collection present in the database. */
export function localReplicatedVersions(db: ClinicDatabase): SchemaVersionMap {
  const versions: SchemaVersionMap = {};
  const collections = db.collections as Record<string, { schema: { version: number } } | undefined>;
  for (const name of replicatedCollections) {
    const collection = collections[name];
    if (collection) versions[name] = collection.schema.version;
  }
  return versions;
}

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  return a.size === b.size && [...a].every((name) => b.has(name));
}

export function checkSchemaVersions(db: ClinicDatabase, collection: string, reply: PullReply): SchemaVerdict {
  const hub = reply.schema_versions ?? {};
  const declared = reply.schema_versions_declared ?? false;
  const comparison = compareSchemaVersions(localReplicatedVersions(db), hub, declared);
  if (!sameSet(comparison.blockedCollections, blockedCollections.getValue())) {
    logInfo({ context: 'lan-sync', action: 'blocked-collections-changed', blocked: [...comparison.blockedCollections], hubDeclared: declared });
    blockedCollections.next(comparison.blockedCollections);
  }
  if (comparison.mismatch !== schemaMismatch.getValue() || comparison.role !== schemaRole.getValue()) {
    hubSchemaVersions.next(hub);
    schemaRole.next(comparison.role);
    schemaMismatch.next(comparison.mismatch);
    logInfo({ context: 'lan-sync', action: 'schema-versions-received', role: comparison.role, collection });
  }
  // The role is published even when this collection is blocked: a device older than the hub in
  // every collection must still learn that it needs updating, and stop writing.
  if (comparison.role === 'older') raiseImpediment('needs-update');
  else clearImpediment('needs-update');
  if (comparison.blockedCollections.has(collection)) return 'schema-unadvertised-block';
  if (comparison.role === 'older') return 'schema-hold';
  return 'go';
}
