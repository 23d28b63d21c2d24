// A page that throws while rendering shows the inner boundary's panel (no header, no blank page);
// "Try Again" renders again, and a change of path (a tray event) shows the next page normally.

import { assert, openApp } from './frame-helpers.mjs';

const THROWING_PAGE = 'export function ConflictsPage() { throw new Error("render failure on purpose"); }';

export default async function ({ newPage, baseUrl }) {
  const shell = { responses: {} };
  const { page, problems } = await openApp(newPage, baseUrl, { path: '/patients', shell });
  await page.route('**/assets/ConflictsPage-*.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: THROWING_PAGE }),
  );
  await page.getByTestId('page-patients').waitFor();
  await page.waitForFunction(() => window.__fakeShell.listenerCount('tray-backup-now') === 1);

  // Client-side navigation to the throwing page.
  await page.evaluate(() => {
    history.pushState({}, '', '/conflicts');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  const panel = page.getByTestId('error-boundary-panel');
  await panel.waitFor();
  await page.getByText('حدث خطأ ما').waitFor();
  await page.getByText('واجه هذا القسم خطأً. بياناتك في أمان.').waitFor();
  assert.equal(await page.getByRole('navigation').count(), 0, 'the panel replaces layout and page');
  assert.ok(problems.some((p) => p.includes('ErrorBoundary caught render error') || p.includes('render failure on purpose')));
  const logged = await page.evaluate(() =>
    window.__fakeShell.calls.filter((c) => c.cmd === 'plugin:log|log' && c.args.level === 5).map((c) => c.args.message),
  );
  assert.ok(logged.some((m) => m.includes('"context":"ErrorBoundary"')), 'logError line forwarded at error level');

  // Try Again renders the page again, which throws again.
  await page.getByRole('button', { name: 'حاول مرة أخرى' }).click();
  await panel.waitFor();

  // The tray's Backup Now changes the path: the settings page shows normally.
  await page.evaluate(() => window.__fakeShell.emit('tray-backup-now', null));
  await page.waitForURL('**/settings?tab=backup');
  await page.getByTestId('page-settings').waitFor();
  await page.getByRole('navigation').waitFor();
  assert.equal(await panel.count(), 0);
}
