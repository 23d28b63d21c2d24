/**
 * The one door to the desktop shell. Inside the shell (or morvid-node's test bridge) the page finds
 * window.__MORVID__ before its own scripts run; outside it the UI is a plain web app and nothing
 * here may be called except isDesktopShell.
 *
 * Commands use their table names ("get_pairing_pin"); shell plug-in operations are
 * "plugin:<plug-in>|<operation>" and are checked by the shell against the permissions granted to
 * the window "main". invoke resolves with the command's JSON result or rejects with its error text.
 */

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface MorvidBridge {
  kind: 'gtk' | 'bridge';
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __MORVID__?: MorvidBridge;
  }
}

/** The error text of a call made outside the desktop shell (a programming error of the caller). */
export const NOT_IN_SHELL = 'Not running in the desktop shell';

function bridge(): MorvidBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__MORVID__;
}

export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

/** 'gtk' in the desktop shell, 'bridge' under the test bridge, null in a plain browser. */
export function shellKind(): MorvidBridge['kind'] | null {
  return bridge()?.kind ?? null;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NOT_IN_SHELL);
  return b.invoke(cmd, args ?? {}) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.reject(NOT_IN_SHELL);
  return b.listen(event, handler as (e: ShellEvent) => void);
}

/**
 * Listens while a component is mounted: the returned cleanup removes the listener, also when the
 * registration completes only after the cleanup ran. A failed registration goes to onError.
 */
export function listenWhileMounted<T = unknown>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
  onError?: (err: unknown) => void,
): () => void {
  let disposed = false;
  let unlisten: Unlisten | null = null;
  listen<T>(event, (e) => {
    if (!disposed) handler(e);
  }).then(
    (fn) => {
      if (disposed) fn();
      else unlisten = fn;
    },
    (err) => onError?.(err),
  );
  return () => {
    disposed = true;
    unlisten?.();
    unlisten = null;
  };
}

// ---- Plug-in operations (argument shapes as the shell's plug-ins take them) ----

/** Log levels of the log plug-in. */
export const LOG_LEVEL = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;
export type LogLevelName = keyof typeof LOG_LEVEL;

export const log = {
  /** One text line to the native log ("plugin:log|log" {level, message}). */
  write(level: LogLevelName, message: string): Promise<void> {
    return invoke<void>('plugin:log|log', { level: LOG_LEVEL[level], message });
  },
};

export interface NotificationOptions {
  title: string;
  body?: string;
  tag?: string;
}

export const notification = {
  isPermissionGranted(): Promise<boolean | null> {
    return invoke<boolean | null>('plugin:notification|is_permission_granted');
  },
  requestPermission(): Promise<NotificationPermission> {
    return invoke<NotificationPermission>('plugin:notification|request_permission');
  },
  notify(options: NotificationOptions): Promise<void> {
    return invoke<void>('plugin:notification|notify', { options });
  },
};

/** Launch at login. */
export const autostart = {
  isEnabled(): Promise<boolean> {
    return invoke<boolean>('plugin:autostart|is_enabled');
  },
  enable(): Promise<void> {
    return invoke<void>('plugin:autostart|enable');
  },
  disable(): Promise<void> {
    return invoke<void>('plugin:autostart|disable');
  },
};

/** URLs and folders in the system's own programs (scoped to mailto:, tel:, http:, https:). */
export const opener = {
  openUrl(url: string): Promise<void> {
    return invoke<void>('plugin:opener|open_url', { url });
  },
  revealItemInDir(path: string): Promise<void> {
    return invoke<void>('plugin:opener|reveal_item_in_dir', { path });
  },
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

/** Native dialogs; a path picked here is added to the file-system scope by the shell. */
export const dialog = {
  open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    return invoke<string | string[] | null>('plugin:dialog|open', { options });
  },
  save(options: SaveDialogOptions = {}): Promise<string | null> {
    return invoke<string | null>('plugin:dialog|save', { options });
  },
  message(message: string, options: MessageDialogOptions = {}): Promise<void> {
    return invoke<void>('plugin:dialog|message', { message, ...options });
  },
  ask(message: string, options: MessageDialogOptions = {}): Promise<boolean> {
    return invoke<boolean>('plugin:dialog|ask', { message, ...options });
  },
  confirm(message: string, options: MessageDialogOptions = {}): Promise<boolean> {
    return invoke<boolean>('plugin:dialog|confirm', { message, ...options });
  },
};

export const app = {
  /** The running version ("0.3.31"). */
  getVersion(): Promise<string> {
    return invoke<string>('plugin:app|version');
  },
};
