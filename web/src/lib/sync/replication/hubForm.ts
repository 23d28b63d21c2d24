/**
 * Documents as the hub holds them (its replicated rows) and as this device stores them. The hub
 * keys every document by "id" and orders by "updatedAt": a collection keyed by another field
 * (devices: deviceId) carries its key as id too, and one without updatedAt carries its timestamp,
 * creation time or local write time instead. The hub's change counter "seq" never comes back in.
 */

import type { RxCollection } from 'rxdb';

type Doc = Record<string, unknown>;

function num(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

export function toHubForm(document: Doc, collection: RxCollection): Doc {
  const hub: Doc = { ...document };
  const primaryPath = collection.schema.primaryPath as string;
  if (primaryPath !== 'id') hub.id = document[primaryPath];
  if (hub.updatedAt === undefined) {
    const lwt = num((document._meta as { lwt?: unknown } | undefined)?.lwt);
    hub.updatedAt = num(document.timestamp) ?? num(document.createdAt) ?? lwt ?? 0;
  }
  return hub;
}

export function fromHubForm(document: Doc, collection: RxCollection): Doc {
  const local: Doc = { ...document };
  if ((collection.schema.primaryPath as string) !== 'id') delete local.id;
  if (!('updatedAt' in (collection.schema.jsonSchema.properties as Doc))) delete local.updatedAt;
  delete local.seq;
  return local;
}
