// The import wizard's mapping step in the desktop program (WebKitGTK): a new clinic imports a
// workbook written by openpyxl with name parts, an age and two phone columns; the three transforms
// are listed, the age transform is dismissed, undone, dismissed again (listed once its notice
// closes) and reapplied; the preview shows the first five rows; the patients land as written.
// A select's GTK pop-up opens aligned with it in the right-to-left dialog and stays on screen.
// Then a workbook with a patients and a visits sheet: roles suggested, link column detected. Last
// the clinic exported as CSV through the shell's save dialog.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { PEOPLE, SHEET_PATIENTS, SHEET_VISITS, writeWorkbooks } from '../fixtures/import-fixture/mappingWalk.mjs';
import { chooseFile, commitImport, createClinic, go, snap, T, tid } from './steps.mjs';
import { waitFor } from './webdriver.mjs';

const PASSWORD = 'clinic-pass-2024';

const attrs = (s, testid, attr) => s.execute(`return [...document.querySelectorAll('[data-testid="${testid}"]')].map((e) => e.getAttribute('${attr}'));`);

async function waitAttrs(s, testid, attr, expected) {
  await waitFor(async () => JSON.stringify(await attrs(s, testid, attr)) === JSON.stringify(expected), { timeout: T, what: `${testid} ${JSON.stringify(expected)}` });
}

/** The X windows on screen: id and geometry of each top-level window. */
function screenWindows() {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  return [...tree.matchAll(/^\s+(0x[0-9a-f]+) .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/gm)].map((m) => ({ id: m[1], w: +m[2], h: +m[3], x: +m[4], y: +m[5] }));
}

/** Opens a select's pop-up with the pointer, checks where it opened, and clicks its option number `index`. */
async function pickFromPopup(s, css, index) {
  const [l, t, r, b] = await s.execute(`const e = document.querySelector(arguments[0]); e.scrollIntoView({ block: 'end' }); const q = e.getBoundingClientRect(); return [q.left, q.top, q.right, q.bottom];`, [css]);
  const [sw, sh] = execFileSync('xdpyinfo', { encoding: 'utf8' }).match(/dimensions:\s+(\d+)x(\d+)/).slice(1).map(Number);
  const before = new Set(screenWindows().map((w) => w.id));
  const opened = () => screenWindows().find((w) => !before.has(w.id) && w.w > 20 && w.h > 20 && w.x >= 0) ?? null;
  // On a loaded machine the web process may ask for the pop-up after GTK has let go of the click
  // ("no trigger event for menu popup"), and GTK then shows nothing: the click is given again,
  // up to three times, before the test gives up.
  let popup = null;
  for (let attempt = 1; !popup; attempt++) {
    execFileSync('xdotool', ['mousemove', String(Math.round((l + r) / 2)), String(Math.round((t + b) / 2)), 'click', '1']);
    try {
      popup = await waitFor(opened, { timeout: attempt < 3 ? T / 3 : T, what: 'the pop-up of the select' });
    } catch (err) {
      if (attempt >= 3) throw err;
      popup = opened();
    }
  }
  assert.ok(Math.abs(popup.x + popup.w - Math.round(r)) <= 2, `the pop-up's right edge ${popup.x + popup.w} meets the select's ${r}`);
  assert.ok(popup.w >= Math.round(r - l) - 2, `the pop-up is as wide as the select (${popup.w})`);
  assert.ok(Math.abs(popup.y - Math.round(b)) <= 2 || Math.abs(popup.y + popup.h - Math.round(t)) <= 2, `the pop-up opens under or over the select (${popup.y})`);
  assert.ok(popup.x >= 0 && popup.y >= 0 && popup.x + popup.w <= sw && popup.y + popup.h <= sh, 'the pop-up is on screen');
  const rows = await s.execute(`return document.querySelector(arguments[0]).options.length;`, [css]);
  const rowHeight = popup.h / rows;
  execFileSync('xdotool', ['mousemove', String(popup.x + Math.round(popup.w / 2)), String(popup.y + Math.round(rowHeight * (index + 0.5))), 'click', '1']);
  await waitFor(() => !screenWindows().some((w) => w.id === popup.id), { timeout: T, what: 'the pop-up to close' });
}

export default async function importMapping(ctx) {
  const books = writeWorkbooks();
  const s = await ctx.launch();
  await createClinic(s, PASSWORD);
  await go(s, '/settings');
  await s.click('[data-tab="import"]');

  await s.click(tid('import-start'));
  await chooseFile(s, 'people.xlsx', books.people);
  await s.waitFor(tid('import-mapping'), T);
  assert.equal((await attrs(s, 'import-row-count', 'data-count'))[0], String(PEOPLE.length));
  await waitAttrs(s, 'transform-item', 'data-type', ['concat', 'ageToYear', 'phonePriority']);
  const dismissAge = () => s.click(`[data-testid="transform-item"][data-type="ageToYear"] ${tid('transform-dismiss')}`);
  await dismissAge();
  await s.waitFor(tid('transform-dismissed-notice'), T);
  // Undo at once: the notice lasts five seconds, which a screenshot on a loaded machine can outlast
  // (the screenshot of the notice is taken on the second dismissal, whose notice is left to close).
  await s.click(tid('transform-undo'));
  await waitAttrs(s, 'transform-item', 'data-type', ['concat', 'ageToYear', 'phonePriority']);
  await dismissAge();
  await s.waitFor(tid('transform-dismissed-notice'), T);
  await waitAttrs(s, 'transform-item', 'data-type', ['concat', 'phonePriority']);
  await snap(ctx, s, 'transform-dismissed');
  await s.waitGone(tid('transform-dismissed-notice'), T);
  await waitAttrs(s, 'transform-dismissed-item', 'data-type', ['ageToYear']);
  await s.click(tid('transform-reapply'));
  await waitAttrs(s, 'transform-item', 'data-type', ['concat', 'ageToYear', 'phonePriority']);
  // The last column's select at the bottom of the window, opened by the pointer: its GTK pop-up
  // meets the select's right edge in this right-to-left dialog and opens above it, on screen (it
  // used to open below, running off the screen, its options left-aligned); a choice reaches the page.
  const addressSelect = '[data-testid="import-map-العنوان"]';
  const value = () => s.execute(`return document.querySelector(arguments[0]).value;`, [addressSelect]);
  await pickFromPopup(s, addressSelect, 0);
  await waitFor(async () => (await value()) === '', { timeout: T, what: 'the address column skipped' });
  await pickFromPopup(s, addressSelect, 7);
  await waitFor(async () => (await value()) === 'address', { timeout: T, what: 'the address column mapped again' });
  assert.equal((await attrs(s, 'preview-row', 'data-testid')).length, 5);
  await snap(ctx, s, 'mapping');
  await s.click(tid('import-next'));
  await commitImport(s);

  await go(s, '/patients');
  const expected = PEOPLE.map(([first, family]) => `${first} ${family}`);
  await waitFor(
    () => s.execute(`const text = document.querySelector('[data-testid="patients-table"]')?.innerText ?? ''; return arguments[0].every((n) => text.includes(n));`, [expected.slice(0, 5)]),
    { timeout: T, what: 'the imported patients in the list' },
  );

  // A workbook with a patients and a visits sheet.
  await go(s, '/settings');
  await s.click('[data-tab="import"]');
  await s.click(tid('import-start'));
  await chooseFile(s, 'clinic.xlsx', books.clinic);
  await s.waitFor(tid('import-table-selection'), T);
  assert.deepEqual(await attrs(s, 'table-card', 'data-role'), ['patient', 'visit']);
  await snap(ctx, s, 'tables');
  await s.click(tid('import-next'));
  await s.waitFor(tid('import-mapping'), T);
  await s.click(tid('import-next'));
  await s.waitFor(tid('import-visit-mapping'), T);
  assert.deepEqual(await attrs(s, 'visit-link-column', 'data-column'), ['PatientID']);
  await snap(ctx, s, 'visits');
  await s.click(tid('import-next'));
  await commitImport(s);
  await go(s, '/patients');
  await waitFor(() => s.execute(`return (document.querySelector('[data-testid="patients-table"]')?.innerText ?? '').includes(arguments[0]);`, [SHEET_PATIENTS[1][1]]), {
    timeout: T,
    what: 'a patient of the patients sheet',
  });

  // The export, saved where the user types in the shell's save dialog: a CSV with a byte-order
  // mark, one row per visit (or per patient without one).
  await go(s, '/settings');
  await s.click('[data-tab="import"]');
  await s.click(tid('export-format-csv'));
  const before = new Set(screenWindows().map((w) => w.id));
  await s.click(tid('export-start'));
  const dialog = await waitFor(() => screenWindows().find((w) => !before.has(w.id) && w.w > 200 && w.h > 200) ?? null, { timeout: T, what: 'the save dialog' });
  const target = join(ctx.folder, 'export.csv');
  execFileSync('xdotool', ['mousemove', String(dialog.x + Math.round(dialog.w / 2)), String(dialog.y + 20)]);
  execFileSync('xdotool', ['key', '--delay', '50', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', target]);
  execFileSync('xdotool', ['key', 'Return']);
  const text = await waitFor(
    () => {
      if (!existsSync(target)) return null;
      const body = readFileSync(target);
      return body.length > 3 && body.subarray(-2).toString() === '\r\n' ? body : null;
    },
    { timeout: T, what: 'the export file' },
  );
  assert.deepEqual([...text.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const lines = text.toString('utf8').slice(1).trimEnd().split('\r\n');
  const visitsOf = SHEET_VISITS.length - 1;
  const patientsWithout = PEOPLE.length + (SHEET_PATIENTS.length - 1) - new Set(SHEET_VISITS.slice(1).map((v) => v[1])).size;
  assert.equal(lines.length, 1 + visitsOf + patientsWithout, 'a header, a row per visit, a row per patient without visits');
  assert.match(lines[0], /^PatientID,رقم الأضبارة,الاسم,/);
  await s.waitGone(tid('export-progress'), T);
}
