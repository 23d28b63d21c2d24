import { afterEach, describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64, FileHandle, fs, SeekMode, updater, type MorvidBridge, type ShellEvent } from '../../src/lib/desktop';

function installShell(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(e: ShellEvent) => void>>();
  const bridge: MorvidBridge = {
    kind: 'bridge',
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args: args ?? {} });
      return answer(cmd, args ?? {});
    }),
    listen: vi.fn(async (event: string, handler: (e: ShellEvent) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    }),
  };
  (globalThis as { window?: unknown }).window = { __MORVID__: bridge };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h({ event, payload }));
  return { calls, emit, listeners };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('bytes across the bridge', () => {
  it('round-trips every byte value and large buffers as base64 text', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(base64ToBytes(bytesToBase64(all))).toEqual(all);
    const big = new Uint8Array(3 * 1024 * 1024 + 7).map((_, i) => (i * 31) & 0xff);
    const text = bytesToBase64(big);
    expect(typeof text).toBe('string');
    const back = base64ToBytes(text);
    expect(back.length).toBe(big.length);
    expect(Buffer.from(back).equals(Buffer.from(big))).toBe(true);
    expect(text).toBe(Buffer.from(big).toString('base64'));
    expect(bytesToBase64(new Uint8Array())).toBe('');
  });
});

describe('fs plug-in calls', () => {
  it('writes and reads through a handle with base64 data and closes it as a resource', async () => {
    const { calls } = installShell((cmd) => {
      if (cmd === 'plugin:fs|open') return 7;
      if (cmd === 'plugin:fs|write') return 3;
      if (cmd === 'plugin:fs|read') return calls.filter((c) => c.cmd === cmd).length === 1 ? { nread: 2, data: 'AAE=' } : { nread: 0, data: '' };
      if (cmd === 'plugin:fs|seek') return 10;
      return null;
    });
    const handle = await fs.open('/d/Morvid/backups/a.morvid.tmp', { write: true, create: true, truncate: true });
    expect(await handle.write(new Uint8Array([1, 2, 3]))).toBe(3);
    expect(calls[1]).toEqual({ cmd: 'plugin:fs|write', args: { rid: 7, data: 'AQID' } });
    const buffer = new Uint8Array(4);
    expect(await handle.read(buffer)).toBe(2);
    expect([...buffer]).toEqual([0, 1, 0, 0]);
    expect(await handle.read(buffer)).toBeNull();
    expect(await handle.seek(-5, SeekMode.End)).toBe(10);
    await handle.close();
    expect(calls.map((c) => c.cmd)).toEqual([
      'plugin:fs|open',
      'plugin:fs|write',
      'plugin:fs|read',
      'plugin:fs|read',
      'plugin:fs|seek',
      'plugin:resources|close',
    ]);
    expect(calls[4].args).toEqual({ rid: 7, offset: -5, whence: 2 });
  });

  it('hands bytes to a bridge that carries them raw, and as base64 to one that does not', async () => {
    const data = new Uint8Array([0, 255, 7]);
    const { calls } = installShell(() => 3);
    await fs.writeFile('/d/Morvid/backups/b.json', data);
    expect(calls).toEqual([{ cmd: 'plugin:fs|write_file', args: { path: '/d/Morvid/backups/b.json', options: {}, data: 'AP8H' } }]);

    const raw: { cmd: string; args: Record<string, unknown>; data: Uint8Array }[] = [];
    window.__MORVID__!.invokeWithBytes = async (cmd, args, bytes) => {
      raw.push({ cmd, args, data: bytes });
      return 3;
    };
    expect(await new FileHandle(9).write(data)).toBe(3);
    await fs.writeFile('/d/Morvid/backups/b.json', data, { append: true });
    expect(raw).toEqual([
      { cmd: 'plugin:fs|write', args: { rid: 9 }, data },
      { cmd: 'plugin:fs|write_file', args: { path: '/d/Morvid/backups/b.json', options: { append: true } }, data },
    ]);
    expect(calls).toHaveLength(1);
  });

  it('turns stat times into dates', async () => {
    installShell(() => ({ isFile: true, isDirectory: false, isSymlink: false, size: 5, mtime: 1000, atime: null, readonly: false }));
    const info = await fs.stat('/x');
    expect(info.mtime?.getTime()).toBe(1000);
    expect(info.atime).toBeNull();
  });
});

describe('updater plug-in calls', () => {
  it('passes only its own download events to the handler and stops listening after', async () => {
    let shell: ReturnType<typeof installShell>;
    const seen: unknown[] = [];
    shell = installShell((cmd) => {
      if (cmd === 'plugin:updater|download') {
        shell.emit('updater-download', { rid: 2, event: 'Started', data: { contentLength: 9 } });
        shell.emit('updater-download', { rid: 3, event: 'Started', data: { contentLength: 1 } });
        shell.emit('updater-download', { rid: 2, event: 'Finished', data: {} });
      }
      return null;
    });
    const offer = { rid: 2, available: true, currentVersion: '0.3.31', version: '0.3.32', date: null, body: null };
    await updater.download(offer, (e) => seen.push(e.event));
    expect(seen).toEqual(['Started', 'Finished']);
    expect(shell.listeners.get('updater-download')?.size).toBe(0);
  });
});
