/** The conflict review queue (route "conflicts", reached by address only); it arrives with sync. */

export function ConflictsPage() {
  return <div data-testid="page-conflicts" />;
}
