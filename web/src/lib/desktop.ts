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
  /**
   * A call whose `data` argument is raw bytes, where the bridge can carry them as they are (the
   * test bridge's binary messages). Without it bytes go as base64 text inside the call.
   */
  invokeWithBytes?(cmd: string, args: Record<string, unknown>, data: Uint8Array): Promise<unknown>;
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

/** invoke with args.data = data: raw bytes where the bridge carries them, base64 text otherwise. */
export function invokeWithBytes<T = unknown>(cmd: string, args: Record<string, unknown>, data: Uint8Array): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NOT_IN_SHELL);
  if (b.invokeWithBytes) return b.invokeWithBytes(cmd, args, data) as Promise<T>;
  return b.invoke(cmd, { ...args, data: bytesToBase64(data) }) as Promise<T>;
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

/** The UI's language ("ar", "en"), which GTK's own dialogs then speak too. */
function uiLanguage(): string {
  return typeof document === 'undefined' ? '' : document.documentElement.lang;
}

/** Native dialogs; a path picked here is added to the file-system scope by the shell. */
export const dialog = {
  open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    return invoke<string | string[] | null>('plugin:dialog|open', { options: { ...options, language: uiLanguage() } });
  },
  save(options: SaveDialogOptions = {}): Promise<string | null> {
    return invoke<string | null>('plugin:dialog|save', { options: { ...options, language: uiLanguage() } });
  },
  message(message: string, options: MessageDialogOptions = {}): Promise<void> {
    return invoke<void>('plugin:dialog|message', { message, ...options, language: uiLanguage() });
  },
  ask(message: string, options: MessageDialogOptions = {}): Promise<boolean> {
    return invoke<boolean>('plugin:dialog|ask', { message, ...options, language: uiLanguage() });
  },
  confirm(message: string, options: MessageDialogOptions = {}): Promise<boolean> {
    return invoke<boolean>('plugin:dialog|confirm', { message, ...options, language: uiLanguage() });
  },
};

export const app = {
  /** The running version ("0.3.31"). */
  getVersion(): Promise<string> {
    return invoke<string>('plugin:app|version');
  },
};

// ---- Bytes across the bridge: raw where it can (invokeWithBytes), else base64, never arrays of numbers ----

const BASE64_SLICE = 0x8000;

// The platform's own codec where the web view has it (a chunk of a large backup is megabytes).
interface Base64Codec {
  toBase64?: (this: Uint8Array) => string;
}
interface Base64Decoder {
  fromBase64?: (text: string) => Uint8Array;
}

export function bytesToBase64(bytes: Uint8Array): string {
  const native = (Uint8Array.prototype as Base64Codec).toBase64;
  if (native) return native.call(bytes);
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_SLICE) as unknown as number[]);
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const native = (Uint8Array as Base64Decoder).fromBase64;
  if (native) return native(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

// ---- File system (scoped by the shell to the backup folders and the paths picked in dialogs) ----

export interface OpenOptions {
  read?: boolean;
  write?: boolean;
  append?: boolean;
  truncate?: boolean;
  create?: boolean;
  createNew?: boolean;
}

export const SeekMode = { Start: 0, Current: 1, End: 2 } as const;
export type SeekMode = (typeof SeekMode)[keyof typeof SeekMode];

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: Date | null;
  atime: Date | null;
  readonly: boolean;
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

interface RawFileInfo extends Omit<FileInfo, 'mtime' | 'atime'> {
  mtime: number | null;
  atime: number | null;
}

function fileInfo(raw: RawFileInfo): FileInfo {
  return {
    isFile: raw.isFile,
    isDirectory: raw.isDirectory,
    isSymlink: raw.isSymlink,
    size: raw.size,
    mtime: raw.mtime === null ? null : new Date(raw.mtime),
    atime: raw.atime === null ? null : new Date(raw.atime),
    readonly: raw.readonly,
  };
}

/** An open file of the shell; close it when done (the shell keeps at most 256 open). */
export class FileHandle {
  constructor(readonly rid: number) {}

  /** Reads into buffer; the number of bytes read, or null at the end of the file. */
  async read(buffer: Uint8Array): Promise<number | null> {
    if (buffer.length === 0) return 0;
    const out = await invoke<{ nread: number; data: string }>('plugin:fs|read', { rid: this.rid, len: buffer.length });
    if (out.nread === 0) return null;
    const bytes = base64ToBytes(out.data);
    buffer.set(bytes);
    return bytes.length;
  }

  /** Writes the bytes; answers how many were written (always all of them, or the call fails). */
  write(data: Uint8Array): Promise<number> {
    return invokeWithBytes<number>('plugin:fs|write', { rid: this.rid }, data);
  }

  seek(offset: number, whence: SeekMode): Promise<number> {
    return invoke<number>('plugin:fs|seek', { rid: this.rid, offset, whence });
  }

  async stat(): Promise<FileInfo> {
    return fileInfo(await invoke<RawFileInfo>('plugin:fs|fstat', { rid: this.rid }));
  }

  close(): Promise<void> {
    return invoke<void>('plugin:resources|close', { rid: this.rid });
  }
}

export const fs = {
  async open(path: string, options: OpenOptions): Promise<FileHandle> {
    return new FileHandle(await invoke<number>('plugin:fs|open', { path, options }));
  },
  async readFile(path: string): Promise<Uint8Array> {
    return base64ToBytes(await invoke<string>('plugin:fs|read_file', { path }));
  },
  readTextFile(path: string): Promise<string> {
    return invoke<string>('plugin:fs|read_text_file', { path });
  },
  /** Durable: a temporary file beside the target, flushed, renamed over it, the folder flushed. */
  writeFile(path: string, data: Uint8Array, options: { append?: boolean; create?: boolean } = {}): Promise<void> {
    return invokeWithBytes<void>('plugin:fs|write_file', { path, options }, data);
  },
  readDir(path: string): Promise<DirEntry[]> {
    return invoke<DirEntry[]>('plugin:fs|read_dir', { path });
  },
  exists(path: string): Promise<boolean> {
    return invoke<boolean>('plugin:fs|exists', { path });
  },
  async stat(path: string): Promise<FileInfo> {
    return fileInfo(await invoke<RawFileInfo>('plugin:fs|stat', { path }));
  },
  mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
    return invoke<void>('plugin:fs|mkdir', { path, options });
  },
  /** Durable: the file is flushed before the rename and both folders after it. */
  rename(oldPath: string, newPath: string): Promise<void> {
    return invoke<void>('plugin:fs|rename', { oldPath, newPath });
  },
  remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
    return invoke<void>('plugin:fs|remove', { path, options });
  },
  copyFile(fromPath: string, toPath: string): Promise<void> {
    return invoke<void>('plugin:fs|copy_file', { fromPath, toPath });
  },
};

// ---- Paths (POSIX text rules; the platform folders come from the shell) ----

export const path = {
  join(...paths: string[]): Promise<string> {
    return invoke<string>('plugin:path|join', { paths });
  },
  dirname(p: string): Promise<string> {
    return invoke<string>('plugin:path|dirname', { path: p });
  },
  basename(p: string, ext?: string): Promise<string> {
    return invoke<string>('plugin:path|basename', { path: p, ext });
  },
  /** The user's Documents folder. */
  documentDir(): Promise<string> {
    return invoke<string>('plugin:path|resolve_directory', { directory: 'Document' });
  },
  /** The per-user application data folder (com.morvid.clinic). */
  appDataDir(): Promise<string> {
    return invoke<string>('plugin:path|resolve_directory', { directory: 'AppData' });
  },
};

// ---- Updater (the shell checks the manifest, verifies the signature and installs) ----

export interface UpdateOffer {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data: Record<string, never> };

/** The shell reports a download's progress by this event, naming the offer's rid. */
export const UPDATER_DOWNLOAD_EVENT = 'updater-download';

export const updater = {
  /** The offer of a newer version, or null when the running one is the newest. */
  check(): Promise<UpdateOffer | null> {
    return invoke<UpdateOffer | null>('plugin:updater|check');
  },
  /** Downloads and verifies the offer's payload; the shell keeps it for install. */
  async download(offer: UpdateOffer, onEvent: (e: DownloadEvent) => void): Promise<void> {
    const unlisten = await listen<DownloadEvent & { rid: number }>(UPDATER_DOWNLOAD_EVENT, ({ payload }) => {
      if (payload.rid === offer.rid) onEvent(payload);
    });
    try {
      await invoke<void>('plugin:updater|download', { rid: offer.rid });
    } finally {
      unlisten();
    }
  },
  /** Installs the bytes of the offer's last download. */
  install(offer: UpdateOffer): Promise<void> {
    return invoke<void>('plugin:updater|install', { rid: offer.rid });
  },
};
