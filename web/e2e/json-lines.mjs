// The answers of a helper program that speaks one JSON object a line ({"id", "ok"} or {"id",
// "error"}), matched to the calls waiting for them; other lines go to `other` (a line that is not
// JSON is passed over: a library's own output).
import { createInterface } from 'node:readline';

export function routeAnswerLines(input, pending, label, other = () => undefined) {
  createInterface({ input }).on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    const call = 'id' in msg ? pending.get(msg.id) : undefined;
    if (!call) return other(msg);
    pending.delete(msg.id);
    if ('error' in msg) call.reject(new Error(`${label}: ${msg.error}`));
    else call.resolve(msg.ok);
  });
}
