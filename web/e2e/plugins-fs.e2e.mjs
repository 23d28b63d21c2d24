// A 50 MB file written and read back in 4 MB chunks through morvid-node's test bridge, the way
// the UI's backup writer calls the fs plug-in (base64 chunks, open/write/close, rename), matches
// sha256sum; the same bytes written as raw binary messages give the same file; paths outside the scope are refused and nothing is written.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode, bridgeCaller } from './bridge-node.mjs';

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const SIZE = 50 * 1024 * 1024;
const CHUNK = 4 * 1024 * 1024;

export default async ({ browser, baseUrl }) => {
  const home = join(process.env.TMPDIR ?? '/tmp', `morvid-plugins-fs-e2e-${process.pid}`);
  mkdirSync(home, { recursive: true });
  const node = await startBridgeNode({ env: { HOME: home, XDG_CONFIG_HOME: join(home, 'config') } });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.goto(baseUrl);
    const call = bridgeCaller(page);

    const documents = (await call('plugin:path|resolve_directory', { directory: 'Document' })).ok;
    check(documents === join(home, 'Documents'), 'Documents folder: ' + documents);
    const backups = (await call('plugin:path|join', { paths: [documents, 'Morvid/backups'] })).ok;
    const made = await call('plugin:fs|mkdir', { path: backups, options: { recursive: true } });
    check(!made.error, 'mkdir: ' + made.error);

    // 50 MB through open/write/close and open/read/close, 4 MB at a time, as base64.
    const target = backups + '/big.morvid';
    const pageDigest = await page.evaluate(
      async ([path, size, chunk]) => {
        const inv = window.__MORVID__.invoke;
        // As web/src/lib/desktop.ts does: the browser's own codec where it has one.
        const toB64 = (bytes) => {
          if (bytes.toBase64) return bytes.toBase64();
          let s = '';
          for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
          return btoa(s);
        };
        const data = new Uint8Array(size);
        for (let i = 0; i < size; i += 65536) crypto.getRandomValues(data.subarray(i, i + 65536));
        const rid = await inv('plugin:fs|open', { path: path + '.tmp', options: { write: true, create: true, truncate: true } });
        for (let at = 0; at < size; at += chunk) {
          const n = await inv('plugin:fs|write', { rid, data: toB64(data.subarray(at, at + chunk)) });
          if (n !== Math.min(chunk, size - at)) throw new Error('short write ' + n);
        }
        await inv('plugin:resources|close', { rid });
        await inv('plugin:fs|rename', { oldPath: path + '.tmp', newPath: path });
        const back = new Uint8Array(size);
        const rrid = await inv('plugin:fs|open', { path, options: { read: true } });
        let got = 0;
        for (;;) {
          const part = await inv('plugin:fs|read', { rid: rrid, len: chunk });
          if (part.nread === 0) break;
          if (Uint8Array.fromBase64) {
            const bytes = Uint8Array.fromBase64(part.data);
            back.set(bytes, got);
            got += bytes.length;
          } else {
            const bin = atob(part.data);
            for (let i = 0; i < bin.length; i += 1) back[got + i] = bin.charCodeAt(i);
            got += bin.length;
          }
        }
        await inv('plugin:resources|close', { rid: rrid });
        if (got !== size) throw new Error('read back ' + got + ' bytes');
        const hex = async (bytes) =>
          [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
        const written = await hex(data);
        const read = await hex(back);
        if (written !== read) throw new Error('read-back digest differs');
        return written;
      },
      [target, SIZE, CHUNK],
    );
    const onDisk = execFileSync('sha256sum', [target], { encoding: 'utf8' }).split(' ')[0];
    check(onDisk === pageDigest, `sha256sum ${onDisk} != page ${pageDigest}`);
    check(!existsSync(target + '.tmp'), 'the temporary file is left');

    // The same bytes as one raw binary message and as base64 text give the same file, through
    // open/write and through write_file alike.
    const same = await page.evaluate(async (dir) => {
      const bridge = window.__MORVID__;
      const data = new Uint8Array(3 * 1024 * 1024 + 17);
      for (let i = 0; i < data.length; i += 65536) crypto.getRandomValues(data.subarray(i, i + 65536));
      const b64 = (bytes) => {
        let s = '';
        for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return btoa(s);
      };
      const viaHandle = async (path, raw) => {
        const rid = await bridge.invoke('plugin:fs|open', { path, options: { write: true, create: true, truncate: true } });
        const part = data.subarray(1000);
        const n1 = raw ? await bridge.invokeWithBytes('plugin:fs|write', { rid }, data.subarray(0, 1000)) : await bridge.invoke('plugin:fs|write', { rid, data: b64(data.subarray(0, 1000)) });
        const n2 = raw ? await bridge.invokeWithBytes('plugin:fs|write', { rid }, part) : await bridge.invoke('plugin:fs|write', { rid, data: b64(part) });
        await bridge.invoke('plugin:resources|close', { rid });
        return n1 + n2;
      };
      const counts = [await viaHandle(dir + '/raw.bin', true), await viaHandle(dir + '/b64.bin', false)];
      await bridge.invokeWithBytes('plugin:fs|write_file', { path: dir + '/raw-whole.bin' }, data);
      await bridge.invoke('plugin:fs|write_file', { path: dir + '/b64-whole.bin', data: b64(data) });
      const empty = await bridge.invokeWithBytes('plugin:fs|write_file', { path: dir + '/empty.bin' }, new Uint8Array(0));
      return { counts, size: data.length, empty };
    }, backups);
    check(same.counts.every((n) => n === same.size), 'write counts ' + JSON.stringify(same));
    const sums = ['raw.bin', 'b64.bin', 'raw-whole.bin', 'b64-whole.bin'].map(
      (name) => execFileSync('sha256sum', [join(backups, name)], { encoding: 'utf8' }).split(' ')[0],
    );
    check(new Set(sums).size === 1, 'raw and base64 writes differ: ' + sums.join(' '));
    check(statSync(join(backups, 'empty.bin')).size === 0 && same.empty === null, 'an empty raw write_file');

    // Outside the scope: refused, nothing written.
    const outside = join(home, 'Documents', 'Other.morvid');
    const refused = await call('plugin:fs|write_file', { path: outside, data: btoa('x') });
    check(refused.error === `not allowed: the path "${outside}" is outside the allowed folders`, 'refusal: ' + JSON.stringify(refused));
    check(!existsSync(outside), 'a refused write left a file');
    const sneaky = await call('plugin:fs|write_file', { path: backups + '/../../x.morvid', data: btoa('x') });
    check(sneaky.error?.startsWith('not allowed'), '.. escaped the scope');
    check(!existsSync(join(home, 'Documents', 'x.morvid')), 'a write through .. left a file');

  } finally {
    await context.close().catch(() => undefined);
    await node.stop();
    execFileSync('rm', ['-rf', home]);
  }
};
