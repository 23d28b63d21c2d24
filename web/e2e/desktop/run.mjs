// Runs the desktop program's WebDriver suites (*.desktop.mjs beside this file), each with a
// data folder of its own. Called by native/tests/desktop/webdriver.sh inside a namespace under Xvfb;
// MORVID_BIN names the program, MORVID_WORK a scratch folder, MORVID_ARTIFACTS where failure
// screenshots go. An argument keeps the suites whose file name contains it.

import { copyFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { folderEnv } from './steps.mjs';
import { Session, startDriver } from './webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const bin = process.env.MORVID_BIN;
const work = process.env.MORVID_WORK;
const artifacts = process.env.MORVID_ARTIFACTS ?? work;
if (!bin || !work) {
  console.error('desktop suites: MORVID_BIN and MORVID_WORK must be set (run native/tests/desktop/webdriver.sh)');
  process.exit(2);
}

const filter = process.argv[2] ?? '';
const suites = readdirSync(here)
  .filter((f) => f.endsWith('.desktop.mjs') && f.includes(filter))
  .sort();

let failed = 0;
for (const file of suites) {
  const name = file.replace(/\.desktop\.mjs$/, '');
  const folder = join(work, name);
  // A suite may name the time zone its program runs in (export const timeZone).
  const { default: suite, timeZone } = await import(join(here, file));
  const env = { ...folderEnv(folder), ...(timeZone ? { TZ: timeZone } : {}) };
  const driver = await startDriver(env);
  const sessions = [];
  const started = Date.now();
  const ctx = {
    name,
    bin,
    folder,
    folderEnv,
    logFile: join(folder, 'data/com.morvid.clinic/logs/Morvid.log'),
    artifacts,
    /** Launches the program (again: the data folder is kept) and drives its main view. */
    async launch() {
      const session = await Session.start(driver, bin);
      sessions.push(session);
      return session;
    },
  };
  try {
    await suite(ctx);
    console.log(`desktop ${name}: ok (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (err) {
    failed += 1;
    console.log(`desktop ${name}: FAIL: ${err.stack ?? err}`);
    const last = sessions.at(-1);
    if (last) {
      try {
        writeFileSync(join(artifacts, `desktop-${name}-failure.png`), await last.screenshot());
        console.log(`  page: ${await last.url()}`);
        const text = await last.execute('return document.body ? document.body.innerText.slice(0, 1500) : "";');
        console.log(`  text: ${text.replace(/\s+/g, ' ')}`);
      } catch {
        // The program may have ended; its log is the better witness then.
      }
    }
    try {
      copyFileSync(ctx.logFile, join(artifacts, `desktop-${name}-failure.log`));
    } catch {
      // No program log was written.
    }
    const out = driver.output().trim();
    if (out) console.log(`  driver: ${out.split('\n').slice(-10).join('\n  driver: ')}`);
  } finally {
    for (const s of sessions) await s.end();
    await driver.stop();
  }
}
console.log(`desktop suites: ${suites.length - failed} of ${suites.length} passed`);
process.exit(failed > 0 || suites.length === 0 ? 1 : 0);
