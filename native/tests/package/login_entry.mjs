// A step of session.sh: the installed program, started by WebDriver through the launcher, switches
// launch at login on as its settings do (the autostart plug-in through the page's bridge) and
// prints "enabled"; then it waits, with the session open, until the program has ended (session.sh
// quits it through the tray).
//
//   node login_entry.mjs <launcher>
import { Session, startDriver, waitFor } from './webdriver.mjs';

const launcher = process.argv[2];
const driver = await startDriver(process.env);
let session;
try {
  session = await Session.start(driver, launcher);
  await waitFor(() => session.execute('return Boolean(window.__MORVID__);'), { timeout: 60_000, what: 'the bridge' });
  await session.evaluate("await window.__MORVID__.invoke('plugin:autostart|enable'); return true;");
  const enabled = await session.evaluate("return await window.__MORVID__.invoke('plugin:autostart|is_enabled');");
  if (enabled !== true) throw new Error(`launch at login reads ${JSON.stringify(enabled)} after switching it on`);
  console.log('enabled');
  await waitFor(
    async () => {
      try {
        await session.execute('return 1;');
        return false;
      } catch {
        return true;
      }
    },
    { timeout: 60_000, what: 'the program to end' },
  );
} catch (err) {
  console.log(`login entry: ${err.stack ?? err}`);
  process.exitCode = 1;
} finally {
  await session?.end();
  await driver.stop();
}
