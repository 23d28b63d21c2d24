/** The banner of a schema version mismatch with the hub (its screen arrives with its own feature; until then it renders nothing). */

export function SchemaVersionMismatchBanner(): null {
  return null;
}
