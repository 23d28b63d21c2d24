// Pairing between two devices of the lab (each page on its own morvid-node, each node on its own
// lab host, so discovery and the hub's LAN address are real): the host's devices tab shows the
// QR code and the PIN, the new device's first launch finds the hub, the PIN read from the host's
// screen is typed, the host's administrator approves while a second request waits for a card of
// its own, and the new device opens the app with the clinic's patients, its BootstrapRecord and
// the hub saved. The host's administrator then re-pairs an app of the clinic whose database holds
// another password with that hub: the handshake succeeds, the repair is refused, nothing changes.
import { labHubUrl, startLab } from './lab-devices.mjs';
import {
  approveOnHost,
  CLINIC_ID,
  check,
  DEVICE_PASSWORD,
  expectJoined,
  joinedState,
  openHost,
  openJoiner,
  openJoinForm,
  requestFromPage,
  shot,
} from './pairing-helpers.mjs';

const OTHER_PASSWORD = 'not-this-clinic-password';
const t0 = Date.now();
const mark = (label) => process.env.MORVID_E2E_VERBOSE && console.log(`     ${label}: ${Date.now() - t0} ms`);

async function openDevicesTab(page) {
  await page.evaluate(() => {
    history.pushState(null, '', '/settings?tab=devices');
    dispatchEvent(new PopStateEvent('popstate'));
  });
}

export default async ({ browser, baseUrl, artifactsDir }) => {
  const lab = await startLab({ hosts: 2 });
  let host;
  let joiner;
  try {
    const [hostDevice, joinerDevice] = await Promise.all([lab.startDevice(1), lab.startDevice(2)]);
    // The administrator's app holds the clinic under another password: a re-pair must be refused.
    host = await openHost(browser, baseUrl, { node: hostDevice, language: 'en', hubUrl: labHubUrl(1), adminPassword: OTHER_PASSWORD });
    mark('host open');
    const admin = host.admin.page;

    // The host's devices tab: the QR code of the pairing link and the PIN.
    await openDevicesTab(admin);
    const area = admin.getByTestId('pairing-area');
    await area.waitFor({ timeout: 30_000 });
    const pin = (await admin.getByTestId('pairing-pin').textContent()).trim();
    check(pin === (await host.pin()), `the tab shows ${pin}`);
    const link = await admin.getByTestId('pairing-qr').getAttribute('data-qr-text');
    check(link === `morvid://pair?ip=10.77.0.1&port=4242&pin=${pin}&clinicId=${CLINIC_ID}`, `QR link ${link}`);
    await shot(admin, artifactsDir, 'en-host-qr');

    // The new device finds the hub on its first launch; the PIN from the host's screen is typed.
    joiner = await openJoiner(browser, baseUrl, { node: joinerDevice, language: 'en' });
    check((await openJoinForm(joiner.page)) === 'hub', 'the first launch did not find the hub');
    await shot(joiner.page, artifactsDir, 'en-found-hub');
    await joiner.page.getByTestId('join-pin').fill(pin);
    await joiner.page.getByTestId('join-device-name').fill('Reception desk');
    await joiner.page.getByTestId('join-unlock').fill(DEVICE_PASSWORD);
    await joiner.page.getByTestId('join-submit').click();
    const name = admin.getByTestId('approve-device-name');
    await name.waitFor({ timeout: 30_000 });
    check((await name.textContent()) === 'Reception desk', 'the card names the device');
    mark('card shown');

    // A second request while the card is open waits for a card of its own.
    const first = await admin.getByTestId('approve-gate-card').getAttribute('data-session-id');
    check((await requestFromPage(joiner.page, host.hubUrl, pin)) === 200, 'the second request was refused');
    await admin.waitForTimeout(1000);
    check((await admin.getByTestId('approve-gate-card').getAttribute('data-session-id')) === first, 'the open card changed');
    await shot(admin, artifactsDir, 'en-approve-card');
    await admin.getByTestId('pairing-approve').click();
    // The waiting request gets a card of its own once the first one closes.
    await admin.getByTestId('approve-device-name').getByText('جهاز ثانٍ').waitFor({ timeout: 15_000 });
    check((await admin.getByTestId('approve-gate-card').getAttribute('data-session-id')) !== first, 'the second card has the first session');
    check((await admin.getByTestId('approve-device-id').textContent()) === 'second-request', 'the card shows the device id');
    await shot(admin, artifactsDir, 'en-second-card');
    await admin.getByTestId('pairing-deny').click();
    await admin.getByTestId('approve-gate-card').waitFor({ state: 'detached', timeout: 15_000 });
    await expectJoined(joiner, host, 'Reception desk');
    await shot(joiner.page, artifactsDir, 'en-lab-joined');
    mark('joined');

    // Re-pairing the app whose keyHash is not the hub's clinic password: refused.
    await admin.getByRole('button', { name: 'العربية' }).first().click();
    await openDevicesTab(admin);
    await shot(admin, artifactsDir, 'ar-host-qr');
    const before = await joinedState(admin);
    await admin.getByTestId('repair-open').click();
    const dialog = admin.getByTestId('repair-dialog');
    // Repair searches this clinic's other hubs only, and finds this one.
    await dialog.getByTestId('join-found').waitFor({ timeout: 30_000 });
    await dialog.getByTestId('join-pin').fill(await host.pin());
    await shot(admin, artifactsDir, 'ar-repair-dialog');
    await dialog.getByTestId('join-submit').click();
    await approveOnHost(host, artifactsDir, 'ar-approve-card');
    await admin.getByText('هذا الجهاز ينتمي بالفعل إلى عيادة مختلفة').first().waitFor({ timeout: 30_000 });
    await shot(admin, artifactsDir, 'ar-repair-refused');
    const after = await joinedState(admin);
    check(JSON.stringify(after) === JSON.stringify(before), 'the refused repair changed the device');
    check(joiner.problems.length === 0 && host.admin.problems.length === 0, [...joiner.problems, ...host.admin.problems].join('\n'));
    mark('repair refused');
  } finally {
    await joiner?.close();
    await host?.close();
    await lab.close();
  }
};
