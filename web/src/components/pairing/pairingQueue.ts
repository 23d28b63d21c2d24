/**
 * The host's waiting pairing requests, in arrival order, one card per session: a newer request
 * never replaces the one being approved, and a repeated event for a waiting session adds nothing.
 * The queue is bounded: a request beyond PAIRING_QUEUE_LIMIT waiting ones is denied at once, so a
 * flood of requests cannot pile cards on the host. Each request keeps the instant it arrived, from
 * which its card counts down (a request that waited its whole time behind others, or under the
 * lock screen, is denied as soon as its turn comes).
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, isDesktopShell, listenWhileMounted } from '../../lib/desktop';
import { errorMessage, logInfo } from '../../lib/log';
import type { PairingRequest } from './PairingApprovalDialog';

/** The most requests that wait at once, the one on screen included. */
export const PAIRING_QUEUE_LIMIT = 5;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'approve-gate', action, ...fields });
}

function isRequest(request: unknown): request is PairingRequest {
  return typeof request === 'object' && request !== null && typeof (request as PairingRequest).session_id === 'string';
}

/** The queue with the request added at its end; unchanged for a repeat, a malformed event or a full queue. */
export function enqueuePairingRequest(queue: readonly PairingRequest[], request: PairingRequest): PairingRequest[] {
  if (!isRequest(request) || queue.length >= PAIRING_QUEUE_LIMIT) return [...queue];
  return queue.some((r) => r.session_id === request.session_id) ? [...queue] : [...queue, request];
}

export interface WaitingPairingRequest {
  request: PairingRequest;
  /** When the request reached this device (ms since the epoch). */
  receivedAt: number;
}

/** The request whose card is up (null: none), and the dismissal that brings the next one. */
export function usePairingRequests(): [WaitingPairingRequest | null, () => void] {
  const [queue, setQueue] = useState<WaitingPairingRequest[]>([]);
  const waiting = useRef<WaitingPairingRequest[]>([]);
  const update = useCallback((next: WaitingPairingRequest[]) => {
    waiting.current = next;
    setQueue(next);
  }, []);
  useEffect(() => {
    if (!isDesktopShell()) return;
    // A failed registration is ignored: the hub's own screens still list the request.
    return listenWhileMounted<PairingRequest>('pairing-request', (e) => {
      const request = e.payload;
      const current = waiting.current;
      const requests = current.map((w) => w.request);
      const next = enqueuePairingRequest(requests, request);
      if (next.length > requests.length) {
        update([...current, { request, receivedAt: Date.now() }]);
      } else if (isRequest(request) && !requests.some((r) => r.session_id === request.session_id)) {
        log('queue-full-denied', { deviceId: request.device_id, waiting: current.length });
        invoke('pairing_deny', { sessionId: request.session_id }).catch((err: unknown) => log('deny-error', { error: errorMessage(err) }));
      }
    });
  }, [update]);
  const dismiss = useCallback(() => update(waiting.current.slice(1)), [update]);
  return [queue[0] ?? null, dismiss];
}
