// Conflicting edits between two pages through the real hub: a visit's diagnosis and a patient's
// phone changed on both sides while one page was offline each give one review entry; "Keep Device"
// and "Keep Hub" leave the chosen value (on both pages) and an audit row; the queue survives a
// reload of the page; an entry whose field changed again opens the drift confirmation, which
// writes the choice over the current value.
import { HUB_URL, check, openClinicPair, waitFor } from './sync-fixture.mjs';

// The cards name the field by its label in the page's language (English here).
const FIELD_LABELS = { diagnosis: 'Diagnosis', treatment: 'Treatment', phone: 'Phone' };

async function cardFor(page, field) {
  const card = page.getByTestId('conflict-card').filter({ has: page.getByTestId('conflict-field').getByText(FIELD_LABELS[field], { exact: true }) });
  await card.waitFor({ timeout: 15_000 });
  return card;
}

const value = (side, collection, id, field) => side.call('get', collection, id).then((d) => d?.[field]);

export default async ({ browser }) => {
  const { host, joiner } = await openClinicPair(browser);
  try {
    const visit = (await host.call('sample', 'visits', 'v-conflict')).doc;
    const patient = (await host.call('sample', 'patients', 'p-conflict')).doc;
    await host.call('insert', 'visits', visit);
    await host.call('insert', 'patients', patient);
    await waitFor('the records on the joiner', async () => [await joiner.call('get', 'visits', 'v-conflict'), await joiner.call('get', 'patients', 'p-conflict')], (d) => d.every(Boolean));

    // The joiner goes offline; both sides edit the same clinical fields.
    await joiner.call('stopSync');
    await host.call('patch', 'visits', 'v-conflict', { diagnosis: 'hub diagnosis', treatment: 'hub treatment' });
    await host.call('patch', 'patients', 'p-conflict', { phone: '0933000111' });
    await waitFor('the host edits on the hub', () => host.call('hubDigest', HUB_URL, 'visits'), () => true);
    await new Promise((r) => setTimeout(r, 1500));
    await joiner.call('patch', 'visits', 'v-conflict', { diagnosis: 'device diagnosis', treatment: 'device treatment' });
    await joiner.call('patch', 'patients', 'p-conflict', { phone: '0944999888' });
    await joiner.call('start', HUB_URL);
    await joiner.call('startPollDriver', 1000);

    const queued = await waitFor('three review entries', () => joiner.call('conflicts'), (c) => c.length === 3);
    const fields = queued.map((c) => c.field).sort();
    check(JSON.stringify(fields) === JSON.stringify(['diagnosis', 'phone', 'treatment']), `queued ${fields}`);
    check(queued.find((c) => c.field === 'diagnosis').localValue === 'device diagnosis', 'local value of the entry');
    // The merge kept the hub's values meanwhile.
    check((await value(joiner, 'visits', 'v-conflict', 'diagnosis')) === 'hub diagnosis', 'the merge did not keep the hub diagnosis');

    // The queue is stored: a reload of the page brings it back at unlock.
    await joiner.call('stopSync');
    await joiner.page.reload();
    await joiner.page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
    await joiner.page.evaluate((o) => window.__morvidSync.open(o), { password: 'e2e-sync-clinic-password', clinicId: 'mv-E2E0-SYNC-TEST', language: 'en' });
    check((await joiner.call('conflicts')).length === 3, 'the queue did not survive the reload');
    await joiner.call('start', HUB_URL);
    await joiner.call('startPollDriver', 1000);
    await joiner.call('renderQueue');
    const page = joiner.page;
    await page.getByTestId('conflict-review-queue').waitFor();
    check((await page.getByTestId('conflict-count').textContent()) === '3', 'the badge does not count three');

    // Keep Device: the device's diagnosis is written, reaches the host, and is audited.
    await (await cardFor(page, 'diagnosis')).getByRole('button', { name: 'Keep Device' }).click();
    await page.getByText('Conflict resolved').first().waitFor();
    await waitFor('the chosen diagnosis on the host', () => value(host, 'visits', 'v-conflict', 'diagnosis'), (v) => v === 'device diagnosis');
    // One row for the merge that queued the entry, one for the person's choice.
    const diagnosisAudit = await joiner.call('auditRows', 'conflict-resolved:diagnosis');
    check(diagnosisAudit.length === 2 && diagnosisAudit.every((r) => r.oldValue === '"device diagnosis"'), `audit ${JSON.stringify(diagnosisAudit)}`);

    // Keep Hub: the hub's phone stays on both pages, and the choice is audited.
    await (await cardFor(page, 'phone')).getByRole('button', { name: 'Keep Hub' }).click();
    await waitFor('the phone card to close', () => page.getByTestId('conflict-card').count(), (n) => n === 1);
    check((await value(joiner, 'patients', 'p-conflict', 'phone')) === '0933000111', 'Keep Hub changed the phone');
    check((await joiner.call('auditRows', 'conflict-resolved:phone')).length === 2, 'no audit row for Keep Hub');

    // The host changes the treatment again: choosing now asks to confirm over the current value.
    await host.call('patch', 'visits', 'v-conflict', { treatment: 'third treatment' });
    await waitFor('the third treatment on the joiner', () => value(joiner, 'visits', 'v-conflict', 'treatment'), (v) => v === 'third treatment');
    await (await cardFor(page, 'treatment')).getByRole('button', { name: 'Keep Device' }).click();
    const dialog = page.getByTestId('conflict-drift-dialog');
    await dialog.waitFor();
    check((await page.getByTestId('conflict-drift-current').textContent()) === 'third treatment', 'the dialog does not show the current value');
    await dialog.getByRole('button', { name: 'Apply anyway' }).click();
    await waitFor('the confirmed treatment on the host', () => value(host, 'visits', 'v-conflict', 'treatment'), (v) => v === 'device treatment');
    await waitFor('an empty queue', () => page.getByTestId('conflict-review-queue').count(), (n) => n === 0);
    check((await joiner.call('conflicts')).length === 0, 'entries left after resolving all');
    for (const side of [host, joiner]) check(side.errors.length === 0, `page errors: ${side.errors.join('; ')}`);
  } finally {
    await joiner.close();
    await host.close();
  }
};
