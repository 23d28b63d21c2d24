// The shell's plug-in operations through morvid-node's test bridge, called with
// web/src/lib/desktop.ts's argument shapes: a dialog's pick joins the fs scope; launch at login
// leaves and removes its .desktop file; the opener refuses file URLs and paths outside the scope
// and hands a web address to the system's handler.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode, bridgeCaller } from './bridge-node.mjs';

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function waitFor(predicate, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what);
}

export default async ({ browser, baseUrl }) => {
  const home = join(process.env.TMPDIR ?? '/tmp', `morvid-plugins-e2e-${process.pid}`);
  const picked = join(home, 'USB', 'clinic-backups');
  mkdirSync(picked, { recursive: true });
  const node = await startBridgeNode({
    args: ['--dialog-answer=' + JSON.stringify(picked)],
    env: { HOME: home, XDG_CONFIG_HOME: join(home, 'config') },
  });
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

    // A folder picked in the dialog joins the scope.
    check((await call('plugin:fs|exists', { path: picked + '/a' })).error, 'picked folder allowed before the pick');
    const dialog = await call('plugin:dialog|open', { options: { directory: true, title: 'Select Backup Destination' } });
    check(dialog.ok === picked, 'dialog answered ' + JSON.stringify(dialog));
    const inPicked = await call('plugin:fs|write_file', { path: picked + '/probe.tmp', data: btoa('\0') });
    check(!inPicked.error, 'write into the picked folder: ' + inPicked.error);
    check(readFileSync(join(picked, 'probe.tmp')).length === 1, 'probe not written');

    // Launch at login: the XDG autostart entry appears and goes.
    const entryDir = join(home, 'config', 'autostart');
    const entries = () => (existsSync(entryDir) ? readdirSync(entryDir) : []);
    check((await call('plugin:autostart|is_enabled', {})).ok === false, 'autostart on at first');
    check(!(await call('plugin:autostart|enable', {})).error, 'enable failed');
    check(entries().length === 1, 'entries after enable: ' + entries());
    const desktopFile = readFileSync(join(entryDir, entries()[0]), 'utf8');
    check(/^\[Desktop Entry\]$/m.test(desktopFile) && /^Exec=/m.test(desktopFile), 'entry:\n' + desktopFile);
    check((await call('plugin:autostart|is_enabled', {})).ok === true, 'autostart not on after enable');
    check(!(await call('plugin:autostart|disable', {})).error, 'disable failed');
    check(entries().length === 0, 'entries after disable: ' + entries());
    check((await call('plugin:autostart|is_enabled', {})).ok === false, 'autostart still on');

    // The opener: file URLs are refused; a web address goes to the system's handler (a test
    // handler registered for https in the node's own XDG folders, which writes what it got).
    const fileUrl = await call('plugin:opener|open_url', { url: 'file:///etc/passwd' });
    check(fileUrl.error === 'not allowed: the URL "file:///etc/passwd" may not be opened', 'file URL: ' + JSON.stringify(fileUrl));
    const revealOutside = await call('plugin:opener|reveal_item_in_dir', { path: '/etc/passwd' });
    check(revealOutside.error?.startsWith('not allowed'), 'reveal outside the scope: ' + JSON.stringify(revealOutside));
    const opened = join(home, 'opened.txt');
    const apps = join(node.dataHome, 'applications');
    mkdirSync(apps, { recursive: true });
    writeFileSync(
      join(apps, 'morvid-test-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=sh -c 'echo "$1" >> ${opened}' sh %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`,
    );
    mkdirSync(join(home, 'config'), { recursive: true });
    writeFileSync(join(home, 'config', 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=morvid-test-browser.desktop\n');
    const web = await call('plugin:opener|open_url', { url: 'https://example.org/help?a=1' });
    check(!web.error, 'open_url: ' + web.error);
    await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8').includes('https://example.org/help?a=1'), 'the handler to run');
  } finally {
    await context.close().catch(() => undefined);
    await node.stop();
    execFileSync('rm', ['-rf', home]);
  }
};
