// The peer of the hub's document-throughput figures: PouchDB 9 with express-pouchdb on the memory
// adapter, listening on loopback. hub_vs_peers.sh copies it next to the installed packages.
//   node pouchdb_server.js <port>
const express = require('express');
const PouchDB = require('pouchdb');
PouchDB.plugin(require('pouchdb-adapter-memory'));

const MemoryPouch = PouchDB.defaults({ adapter: 'memory' });
const app = express();
app.use('/', require('express-pouchdb')(MemoryPouch, { mode: 'minimumForPouchDB', inMemoryConfig: true, logPath: '/dev/null' }));
const server = app.listen(Number(process.argv[2]), '127.0.0.1');
server.keepAliveTimeout = 60000;
