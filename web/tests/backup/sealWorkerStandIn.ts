// The backup sealer's worker in Node: its real core on the far side of a MessageChannel, so
// requests and replies are structured-cloned and buffers transferred as between page and worker.
import { FrameSealCore, type IvSource, type SealReply, type SealRequest, type SealWorkerLike } from '../../src/lib/backup/frameSealer';

export interface SealWorkerStandIn extends SealWorkerLike {
  /** What the worker side received, after the crossing. */
  received: SealRequest[];
  terminated: boolean;
}

export function sealWorkerStandIn(nextIv?: IvSource): SealWorkerStandIn {
  const channel = new MessageChannel();
  const core = new FrameSealCore((message, transfer) => channel.port2.postMessage(message, transfer), nextIv);
  const worker: SealWorkerStandIn = {
    received: [],
    terminated: false,
    onmessage: null,
    onerror: null,
    postMessage(message: SealRequest, transfer: Transferable[]) {
      channel.port1.postMessage(message, transfer);
    },
    terminate() {
      worker.terminated = true;
      channel.port1.close();
      channel.port2.close();
    },
  };
  channel.port2.onmessage = (event: MessageEvent<SealRequest>) => {
    worker.received.push(event.data);
    void core.handle(event.data);
  };
  channel.port1.onmessage = (event: MessageEvent<SealReply>) => worker.onmessage?.(event);
  return worker;
}
