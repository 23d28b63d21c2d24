// Two devices on two hosts of the lab: each page reaches its own node's test bridge, one device
// starts the clinic's hub on its LAN address, and the other finds it by discovery and reads its
// status across the lab's network (the sync fixture's pages on lab hosts: sync-monitors-failover).
import { bridgeCaller } from './bridge-node.mjs';
import { bridgeInitScript, labBlankPageUrl, labHubUrl, labIp, startLab } from './lab-devices.mjs';

const CLINIC_ID = 'mv-LAB0-DEVS-TEST';

function check(condition, message) {
  if (!condition) throw new Error(`lab devices: ${message}`);
}

async function waitFor(label, fn, ok, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (ok(last)) return last;
    if (Date.now() > deadline) throw new Error(`lab devices: timed out waiting for ${label}; last ${JSON.stringify(last)?.slice(0, 400)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

export default async ({ newPage }) => {
  const lab = await startLab({ hosts: 2 });
  try {
    const devices = [await lab.startDevice(1), await lab.startDevice(2)];
    const calls = [];
    for (const device of devices) {
      check(device.url === `ws://${labIp(device.host)}:${new URL(device.url).port}/`, `bridge address ${device.url}`);
      const page = await newPage();
      await page.addInitScript({ content: bridgeInitScript(device) });
      await page.goto(await labBlankPageUrl());
      calls.push(bridgeCaller(page));
    }
    const [hostCall, joinerCall] = calls;
    for (const call of calls) {
      const status = await call('get_hub_status', {});
      check(status.ok?.running === false, `each node answers through its bridge: ${JSON.stringify(status)}`);
    }
    const started = await hostCall('start_sync_hub', { port: 4242, clinicId: CLINIC_ID, dbPassword: 'lab-devices-password', deviceId: 'lab-dev-1', declaredSchemaVersions: {} });
    check(started.ok?.running === true && started.ok.ip === labIp(1), `the hub runs on its LAN address: ${JSON.stringify(started)}`);

    const found = await waitFor(
      'the other device to discover the hub',
      () => joinerCall('browse_all_hubs_parallel', {}),
      (r) => (r.ok ?? []).some((h) => h.clinic_id === CLINIC_ID && h.ip === labIp(1)),
      30_000,
    );
    check(found.ok.every((h) => h.device_id !== undefined), 'hub records carry device ids');
    const remote = await joinerCall('lan_sync_get', { hubBaseUrl: labHubUrl(1), path: '/status', clinicId: CLINIC_ID });
    check(remote.ok?.bootNonce === started.ok.bootNonce, `the hub's status across the lab: ${JSON.stringify(remote)}`);
    check((await hostCall('stop_sync_hub', {})).ok === null, 'the hub stops');
  } finally {
    await lab.close();
  }
};
