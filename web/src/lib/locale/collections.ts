/** A record collection by the name the screens give it ("المرضى" for patients); an unknown one by its own name. */

import type { Translate } from './format';
export type { Translate };

export function collectionLabel(name: string, t: Translate): string {
  const key = `collections.${name}`;
  const text = t(key);
  return text === key ? name : text;
}
