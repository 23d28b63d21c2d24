// Forwards every connection made to a Unix socket on to a TCP port on loopback (not a suite). Run
// inside a lab host's network namespace it gives the test a way to that host's WebDriver which does
// not cross the lab's network, so cutting the host's link leaves the test in control of its program.
//
//   node ns-relay.mjs <socket-path> <port>      prints "listening" once it accepts

import { createConnection, createServer } from 'node:net';
import { rmSync } from 'node:fs';

const [path, port] = process.argv.slice(2);
rmSync(path, { force: true });
const server = createServer((client) => {
  const upstream = createConnection({ host: '127.0.0.1', port: Number(port) });
  client.pipe(upstream).pipe(client);
  const close = () => (client.destroy(), upstream.destroy());
  client.on('error', close);
  upstream.on('error', close);
});
server.listen(path, () => console.log('listening'));
process.on('SIGTERM', () => (server.close(), rmSync(path, { force: true }), process.exit(0)));
