/** The global search dialog, opened with Ctrl K (⌘K on Apple platforms) (its screen arrives with its own feature; until then it renders nothing). */

export function GlobalSearchDialog(): null {
  return null;
}
