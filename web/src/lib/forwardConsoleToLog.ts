/**
 * Sends every console call of the UI to the native log as well (desktop shell only). Each call first
 * runs the method it replaced, then one text line goes to the log plug-in; the native log keeps
 * info and above, so the "[Morvid]" info lines reach the log file and console.log lines do not.
 * A text of several lines (a library's notice block) becomes one line in the log; the whole text
 * stays on the web view's console.
 */

import { isDesktopShell, log, type LogLevelName } from './desktop';

const METHOD_LEVELS: ReadonlyArray<readonly ['log' | 'debug' | 'info' | 'warn' | 'error', LogLevelName]> = [
  ['log', 'trace'],
  ['debug', 'debug'],
  ['info', 'info'],
  ['warn', 'warn'],
  ['error', 'error'],
];

function firstLine(message: string): string {
  for (const line of message.split(/\r?\n/)) {
    const trimmed = line.trim();
    if (trimmed) return trimmed;
  }
  return '';
}

function reduceError(err: Error): Record<string, unknown> {
  const out: Record<string, unknown> = { name: err.name };
  const code = (err as { code?: unknown }).code;
  if (typeof code === 'string' || typeof code === 'number') out.code = code;
  out.message = firstLine(String(err.message ?? ''));
  return out;
}

// A banner's rule ("----- Title -----" or a line of dashes alone) is not part of its words.
const RULE = /^-{3,}\s*|\s*-{3,}$/g;

/** Several lines: the first line with words, and how many lines the log leaves out. */
export function foldLines(text: string): string {
  const lines = text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');
  const index = lines.findIndex((l) => l.replace(RULE, '').trim() !== '');
  if (index < 0) return '';
  const rest = lines.length - 1;
  const first = lines[index].replace(RULE, '').trim();
  return rest > 0 ? `${first} (${rest} more line${rest === 1 ? "" : "s"})` : first;
}

/** One console argument as log text: one-line texts unchanged, errors reduced, other values as JSON. */
export function formatLogArgument(value: unknown): string {
  if (typeof value === 'string') return /[\r\n]/.test(value) ? foldLines(value) : value;
  if (value instanceof Error) return JSON.stringify(reduceError(value));
  try {
    const json = JSON.stringify(value, (_key, v: unknown) => (v instanceof Error ? reduceError(v) : v));
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

export function formatLogLine(args: readonly unknown[]): string {
  return args.map(formatLogArgument).join(' ');
}

let started: Promise<void> | null = null;

export function forwardConsoleToLog(): Promise<void> {
  if (started) return started;
  started = (async () => {
    if (!isDesktopShell()) return;
    for (const [method, level] of METHOD_LEVELS) {
      const original = console[method].bind(console);
      console[method] = (...args: unknown[]) => {
        original(...args);
        let line: string;
        try {
          line = formatLogLine(args);
        } catch {
          return;
        }
        // A failed send is dropped: reporting it on the console would send again.
        log.write(level, line).catch(() => undefined);
      };
    }
  })();
  return started;
}
