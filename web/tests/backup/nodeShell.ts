// A stand-in for the desktop shell in Node: the fs, path and dialog plug-in operations and the
// sha256_file command answered from a real temporary folder, with the same argument shapes and
// base64 data as the shell's plug-ins. `failWrite` cuts a writer off the way a killed process would.
import { createHash } from 'node:crypto';
import * as nfs from 'node:fs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import type { MorvidBridge } from '../../src/lib/desktop';

export interface NodeShell {
  root: string;
  documents: string;
  appData: string;
  calls: string[];
  /** Called before every fs write with the number of writes so far; throwing fails that write. */
  failWrite: ((writes: number) => void) | null;
  /** What the file picker answers. */
  picked: string | null;
  /** Make sha256_file fail (the page then hashes the bytes itself). */
  sha256Unavailable: boolean;
  dispose(): void;
}

interface Open {
  fd: number;
  path: string;
  /** The handle's file offset (reads and writes are positional here). */
  pos: number;
}

// As the shell answers: a time of 0 (the epoch) is no time at all.
const millisOrNull = (ms: number) => (ms === 0 ? null : Math.floor(ms));

function info(st: nfs.Stats, link: boolean) {
  return {
    isFile: st.isFile(),
    isDirectory: st.isDirectory(),
    isSymlink: link,
    size: st.size,
    mtime: millisOrNull(st.mtimeMs),
    atime: millisOrNull(st.atimeMs),
    readonly: false,
  };
}

// The shell checks where every path it is given really leads (its scope check); removing a link
// then removes the link itself, not what it points at: the stand-in does the same.
function realPathOf(target: string): string {
  try {
    return nfs.realpathSync(target);
  } catch {
    return target;
  }
}

export function installNodeShell(): NodeShell {
  const root = mkdtempSync(join(tmpdir(), 'morvid-backup-test-'));
  const documents = join(root, 'Documents');
  const appData = join(root, 'com.morvid.clinic');
  nfs.mkdirSync(documents, { recursive: true });
  nfs.mkdirSync(appData, { recursive: true });
  const handles = new Map<number, Open>();
  let nextRid = 1;
  let writes = 0;
  const shell: NodeShell = {
    root,
    documents,
    appData,
    calls: [],
    failWrite: null,
    picked: null,
    sha256Unavailable: false,
    dispose() {
      for (const h of handles.values()) nfs.closeSync(h.fd);
      handles.clear();
      const page = (globalThis as { window?: { document?: unknown; __MORVID__?: unknown } }).window;
      if (page?.document) delete page.__MORVID__;
      else delete (globalThis as { window?: unknown }).window;
      rmSync(root, { recursive: true, force: true });
    },
  };
  const handle = (args: Record<string, unknown>) => {
    const h = handles.get(args.rid as number);
    if (!h) throw `no resource with rid ${String(args.rid)}`;
    return h;
  };
  // Tests run as root in CI, where a folder's mode refuses nobody: refuse creating or replacing an
  // entry in a folder without its owner's write bit, as the shell does for an ordinary user.
  const denyIfReadOnly = (target: string) => {
    let mode: number;
    try {
      mode = nfs.statSync(dirname(target)).mode;
    } catch {
      return;
    }
    if ((mode & 0o200) === 0) throw `EACCES: permission denied, '${target}'`;
  };
  const ops: Record<string, (a: Record<string, unknown>) => unknown> = {
    'plugin:fs|open': (a) => {
      const o = a.options as Record<string, boolean>;
      const writable = o.write || o.append;
      if (writable && o.create) denyIfReadOnly(a.path as string);
      let flags = writable ? 'r+' : 'r';
      if (writable && (o.create || o.truncate)) flags = o.read ? 'w+' : 'w';
      const fd = nfs.openSync(a.path as string, flags);
      const rid = nextRid++;
      handles.set(rid, { fd, path: a.path as string, pos: 0 });
      return rid;
    },
    'plugin:fs|read': (a) => {
      const h = handle(a);
      const buf = Buffer.alloc(a.len as number);
      const n = nfs.readSync(h.fd, buf, 0, buf.length, h.pos);
      h.pos += n;
      return { nread: n, data: buf.subarray(0, n).toString('base64') };
    },
    'plugin:fs|write': (a) => {
      const h = handle(a);
      shell.failWrite?.(writes);
      writes += 1;
      const data = Buffer.from(a.data as string, 'base64');
      const n = nfs.writeSync(h.fd, data, 0, data.length, h.pos);
      h.pos += n;
      return n;
    },
    'plugin:fs|seek': (a) => {
      const h = handle(a);
      const base = a.whence === 2 ? nfs.fstatSync(h.fd).size : a.whence === 1 ? h.pos : 0;
      h.pos = base + (a.offset as number);
      return h.pos;
    },
    'plugin:fs|fstat': (a) => info(nfs.fstatSync(handle(a).fd), false),
    'plugin:fs|stat': (a) => info(nfs.statSync(a.path as string), nfs.lstatSync(a.path as string).isSymbolicLink()),
    'plugin:fs|read_file': (a) => nfs.readFileSync(a.path as string).toString('base64'),
    'plugin:fs|write_file': (a) => denyIfReadOnly(a.path as string) ?? nfs.writeFileSync(a.path as string, Buffer.from(a.data as string, 'base64')),
    'plugin:fs|read_dir': (a) =>
      nfs.readdirSync(a.path as string, { withFileTypes: true }).map((e) => {
        const full = join(a.path as string, e.name);
        const link = e.isSymbolicLink();
        let st: nfs.Stats | null = null;
        try {
          st = nfs.statSync(full);
        } catch {
          st = null;
        }
        return { name: e.name, isDirectory: st?.isDirectory() ?? false, isFile: st?.isFile() ?? false, isSymlink: link };
      }),
    'plugin:fs|exists': (a) => nfs.existsSync(a.path as string),
    'plugin:fs|mkdir': (a) => void nfs.mkdirSync(a.path as string, { recursive: (a.options as { recursive?: boolean }).recursive === true }),
    'plugin:fs|rename': (a) => denyIfReadOnly(a.newPath as string) ?? nfs.renameSync(a.oldPath as string, a.newPath as string),
    'plugin:fs|remove': (a) => {
      denyIfReadOnly(realPathOf(a.path as string));
      nfs.rmSync(a.path as string, { recursive: (a.options as { recursive?: boolean }).recursive === true });
    },
    'plugin:fs|copy_file': (a) => denyIfReadOnly(a.toPath as string) ?? nfs.copyFileSync(a.fromPath as string, a.toPath as string),
    'plugin:resources|close': (a) => {
      const h = handle(a);
      nfs.closeSync(h.fd);
      handles.delete(a.rid as number);
      return null;
    },
    'plugin:path|join': (a) => join(...(a.paths as string[])),
    'plugin:path|dirname': (a) => dirname(a.path as string),
    'plugin:path|basename': (a) => basename(a.path as string, a.ext as string | undefined),
    'plugin:path|resolve_directory': (a) => (a.directory === 'Document' ? documents : appData),
    'plugin:dialog|open': () => shell.picked,
    'plugin:dialog|save': () => shell.picked,
    sha256_file: (a) => {
      if (shell.sha256Unavailable) throw 'unknown command sha256_file';
      return createHash('sha256').update(nfs.readFileSync(a.path as string)).digest('hex');
    },
  };
  const bridge: MorvidBridge = {
    kind: 'bridge',
    async invoke(cmd, args) {
      shell.calls.push(cmd);
      const op = ops[cmd];
      if (!op) throw `unknown command ${cmd}`;
      try {
        return op(args ?? {});
      } catch (err) {
        throw typeof err === 'string' ? err : (err as Error).message;
      }
    },
    async listen() {
      return () => undefined;
    },
  };
  // Under jsdom the page's window stays; the bridge is added to it as the shell adds it.
  const page = (globalThis as { window?: { document?: unknown; __MORVID__?: MorvidBridge } }).window;
  if (page?.document) page.__MORVID__ = bridge;
  else (globalThis as { window?: unknown }).window = { __MORVID__: bridge };
  return shell;
}
