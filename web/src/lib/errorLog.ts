/** The error-log line writer: one console line "[Morvid]" {context, message, stack} at the entry's level. */

export interface ErrorLogEntry {
  level?: 'error' | 'warn' | 'info';
  message: string;
  stack?: string;
  context?: string;
}

export function logError(entry: ErrorLogEntry): void {
  const line = { context: entry.context ?? 'error-log', message: entry.message, stack: entry.stack };
  if (entry.level === 'error') console.error('[Morvid]', line);
  else if (entry.level === 'warn') console.warn('[Morvid]', line);
  else console.info('[Morvid]', line);
}
