// Playwright init script: defines window.__MORVID__ (kind 'bridge') over morvid-node's test
// bridge, before the page's own scripts run. The two placeholders are replaced with the bridge's
// address and token before the script is added (see bridge-node.mjs, bridgeInitScript).
(() => {
  const url = '__MORVID_BRIDGE_URL__';
  const token = '__MORVID_BRIDGE_TOKEN__';
  let nextId = 1;
  let opening = null;
  const pending = new Map();
  const listeners = new Map();

  function connect() {
    if (opening) return opening;
    opening = new Promise((resolve, reject) => {
      const socket = new WebSocket(url + '?token=' + encodeURIComponent(token));
      socket.onopen = () => resolve(socket);
      socket.onerror = () => reject('bridge connection failed');
      socket.onclose = () => {
        for (const call of pending.values()) call.reject('bridge connection closed');
        pending.clear();
        opening = null;
      };
      socket.onmessage = (message) => {
        let msg;
        try {
          msg = JSON.parse(message.data);
        } catch {
          return;
        }
        if (typeof msg.event === 'string') {
          for (const handler of listeners.get(msg.event) ?? []) handler({ event: msg.event, payload: msg.payload });
          return;
        }
        const call = pending.get(msg.id);
        if (!call) return;
        pending.delete(msg.id);
        if ('error' in msg) call.reject(msg.error);
        else call.resolve(msg.ok);
      };
    });
    return opening;
  }

  window.__MORVID__ = {
    kind: 'bridge',
    async invoke(cmd, args = {}) {
      const socket = await connect();
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, cmd, args }));
      });
    },
    async invokeWithBytes(cmd, args, data) {
      const socket = await connect();
      const id = nextId++;
      const head = new TextEncoder().encode(JSON.stringify({ id, cmd, args }));
      const message = new Uint8Array(4 + head.length + data.length);
      new DataView(message.buffer).setUint32(0, head.length);
      message.set(head, 4);
      message.set(data, 4 + head.length);
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        socket.send(message);
      });
    },
    async listen(event, handler) {
      await connect();
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
  };
})();
