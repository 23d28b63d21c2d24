// Joining a clinic in Chromium, each device on its own morvid-node, all in the test's one network
// namespace (so no hub is found and the manual panel is used): a new device pairs from the pasted
// QR link, the host's administrator approves, and the device opens the app with the clinic's
// patients, its BootstrapRecord and the hub it paired with saved. Another new device meets a wrong
// PIN, a denial, and a request nobody answers while the host's lock screen holds it back.
import {
  approveOnHost,
  CLINIC_ID,
  check,
  DEVICE_PASSWORD,
  expectJoined,
  fillManual,
  openHost,
  openJoiner,
  openJoinForm,
  PASSWORD,
  shot,
} from './pairing-helpers.mjs';

const t0 = Date.now();
const mark = (label) => process.env.MORVID_E2E_VERBOSE && console.log(`     ${label}: ${Date.now() - t0} ms`);

async function pastedLink({ artifactsDir }, host, joiner, how) {
  const pin = await host.pin();
  const link = `morvid://pair?ip=127.0.0.1&port=4242&pin=${pin}&clinicId=${encodeURIComponent(CLINIC_ID)}`;
  if (how === 'manual') {
    await shot(joiner.page, artifactsDir, 'en-failed');
    await fillManual(joiner.page, { link });
    check((await joiner.page.getByTestId('join-pin').inputValue()) === pin, 'the link fills the PIN');
    check((await joiner.page.getByTestId('join-clinic-id').inputValue()) === CLINIC_ID, 'the link fills the clinic id');
    await shot(joiner.page, artifactsDir, 'en-manual-link');
  } else {
    await joiner.page.getByTestId('join-pin').fill(pin);
  }
  await joiner.page.getByTestId('join-device-name').fill('غرفة الطبيب');
  await joiner.page.getByTestId('join-unlock').fill(DEVICE_PASSWORD);
  await joiner.page.getByTestId(how === 'manual' ? 'join-manual-submit' : 'join-submit').click();
  const admin = host.admin.page;
  const name = admin.getByTestId('approve-device-name');
  await name.waitFor({ timeout: 30_000 });
  check((await name.textContent()) === 'غرفة الطبيب', 'the card names the device');
  await approveOnHost(host, artifactsDir, 'ar-approve-card');
  await expectJoined(joiner, host, 'غرفة الطبيب');
  await shot(joiner.page, artifactsDir, 'en-joined-patients');
  check(joiner.problems.length === 0, joiner.problems.join('\n'));
}

const AR = {
  pinMismatch: 'الرمز غير مطابق — تحقق من الرمز وحاول مرة أخرى',
  denied: 'رُفض الطلب — تواصل مع مدير العيادة أو حاول مرة أخرى',
  timeout: 'انتهت مهلة الطلب — يرجى المحاولة مرة أخرى',
};

/** A wrong PIN, a denial, and a request nobody answers while the host is locked, on one joiner. */
async function refusals({ artifactsDir }, host, joiner, how) {
  const { page } = joiner;
  const admin = host.admin.page;
  const card = admin.getByTestId('approve-gate-card');
  const pin = await host.pin();
  const wrong = String((Number(pin) + 1) % 1_000_000).padStart(6, '0');
  if (how === 'manual') await fillManual(page, { ip: '127.0.0.1', port: 4242, clinicId: CLINIC_ID, pin: wrong });
  else await page.getByTestId('join-pin').fill(wrong);
  await page.getByTestId('join-device-name').fill('جهاز الاختبار');
  await page.getByTestId('join-unlock').fill(DEVICE_PASSWORD);
  const submit = () => page.getByTestId(how === 'manual' ? 'join-manual-submit' : 'join-submit').click();
  const lineIs = async (testId, text) => {
    const line = page.getByTestId(testId);
    await line.getByText(text).waitFor({ timeout: 30_000 });
  };

  // A wrong PIN is refused at the joiner's key proof: the joiner is told at once, and the host's
  // administrator is never asked to approve it.
  await submit();
  await lineIs('join-error-pin', AR.pinMismatch);
  await shot(page, artifactsDir, 'ar-wrong-pin');
  await admin.waitForTimeout(1500);
  check((await card.count()) === 0, 'the host was asked to approve a wrong PIN');
  mark('wrong pin');

  // The host's administrator denies.
  await page.getByTestId('join-pin').fill(pin);
  await submit();
  await card.waitFor({ timeout: 30_000 });
  await admin.getByTestId('pairing-deny').click();
  await lineIs('join-error-general', AR.denied);
  await shot(page, artifactsDir, 'ar-denied');
  mark('denied');

  // The host's lock screen is down: the request waits, unseen, while the joiner polls 60 times (its
  // clock runs ahead) and gives up; once unlocked the host still gets the card, and denies.
  await admin.clock.fastForward('01:00:00');
  await admin.getByTestId('lock-pin').waitFor({ timeout: 15_000 });
  await submit();
  await page.getByTestId('join-connecting').waitFor();
  const timedOut = page.getByTestId('join-error-general').getByText(AR.timeout);
  for (let i = 0; i < 80 && (await timedOut.count()) === 0; i += 1) {
    await page.clock.fastForward(2100);
    await page.waitForTimeout(60);
  }
  await timedOut.waitFor({ timeout: 10_000 });
  await shot(page, artifactsDir, 'ar-timeout');
  check((await card.count()) === 0, 'a request showed above the lock screen');
  await shot(admin, artifactsDir, 'ar-host-locked');
  await admin.getByTestId('lock-password-input').fill(PASSWORD);
  await admin.getByTestId('lock-password-submit').click();
  await card.waitFor({ timeout: 15_000 });
  await shot(admin, artifactsDir, 'ar-held-card');
  await admin.getByTestId('pairing-deny').click();
  await card.waitFor({ state: 'detached', timeout: 15_000 });
  mark('locked host, timeout');
}

export default async (env) => {
  const { browser, baseUrl } = env;
  // The two new devices wait for their searches side by side while the host starts.
  const [host, linked, refused] = await Promise.all([
    openHost(browser, baseUrl, { language: 'ar' }),
    openJoiner(browser, baseUrl, { language: 'en' }),
    openJoiner(browser, baseUrl, { language: 'ar', clock: true }),
  ]);
  mark('host and joiners open');
  try {
    const [linkedHow, refusedHow] = await Promise.all([linked, refused].map((j) => openJoinForm(j.page)));
    mark('join forms');
    await pastedLink(env, host, linked, linkedHow);
    mark('joined by link');
    // Every device here reaches the hub from 127.0.0.1, and a joined device holds a change stream
    // per collection: with the host's own, the linked device's would fill the hub's per-address
    // connection cap, and the next joiner would be refused as busy before it reaches the PIN check.
    // On a clinic LAN each computer has its own address and cap.
    await linked.close();
    mark('linked joiner closed');
    await refusals(env, host, refused, refusedHow);
    check(host.admin.problems.length === 0, host.admin.problems.join('\n'));
  } finally {
    await Promise.all([linked.close(), refused.close()]);
    mark('joiners closed');
    await host.close();
    mark('host closed');
  }
};
