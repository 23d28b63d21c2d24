/**
 * Stopping LAN sync: the teardown of every replication and retry loop, and forgetting a clinic's hub
 * addresses. The replication runtime fills these in; until it runs there is nothing to stop.
 */

export async function cancelLanSync(_caller: string, _options: { reason: string }): Promise<void> {
  // No replication runs yet.
}

export function stopHostLoopbackRetry(): void {
  // No retry loop runs yet.
}

export function forgetClinicHubs(clinicId: string): void {
  try {
    localStorage.removeItem('morvid:lan-host');
    const raw = localStorage.getItem('morvid:lan-host-v2');
    if (!raw) return;
    const entries = JSON.parse(raw) as unknown;
    if (!Array.isArray(entries)) return;
    const kept = entries.filter((e) => !(e && typeof e === 'object' && (e as { clinicId?: unknown }).clinicId === clinicId));
    localStorage.setItem('morvid:lan-host-v2', JSON.stringify(kept));
  } catch {
    // Forgetting is best effort; the left-clinic marker blocks sync anyway.
  }
}
