// @vitest-environment jsdom
// "Backup Now" pressed while the section is still setting up its default folder (a loaded
// computer): the backup waits for the folder and writes there, instead of finding no destination
// and reporting a failure.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { BackupDestination } from '../../src/lib/backup/destinations';
import { deadline, openClinicDb, renderWithDb, screenTestHooks } from '../reception/harness';

const folder: BackupDestination = {
  id: 'd1', path: '/home/clinic/Documents/Morvid/backups', label: 'Documents', type: 'local',
  retentionDays: 30, enabled: true, lastBackupAt: null, lastBackupError: null,
};
const state = vi.hoisted(() => ({ list: [] as unknown[], release: () => undefined as void, written: [] as unknown[][] }));

vi.mock('../../src/hooks/useDesktopShell', () => ({ useDesktopShell: () => ({ isDesktop: true, platform: 'desktop' }) }));
vi.mock('../../src/lib/backup/autoBackup', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/lib/backup/autoBackup')>()),
  runAutoBackup: async () => undefined,
}));
vi.mock('../../src/components/backup/RestoreCard', () => ({ RestoreCard: () => null }));
vi.mock('../../src/components/backup/DestinationsCard', () => ({ DestinationsCard: () => null, destinationName: () => 'Documents' }));
vi.mock('../../src/lib/backup/destinations', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/lib/backup/destinations')>()),
  ensureDefaultBackupDestination: () =>
    new Promise((resolve) => {
      state.release = () => {
        state.list = [folder];
        resolve(folder);
      };
    }),
  getBackupDestinations: () => state.list,
  getEnabledBackupDestinations: () => state.list,
  writeBackupToDestinations: async (_db: unknown, destinations: unknown[]) => {
    state.written.push([...destinations]);
    return destinations.map(() => ({ ok: true }));
  },
  cleanupAllDestinations: async () => undefined,
}));

const { BackupSection } = await import('../../src/components/backup/BackupSection');

screenTestHooks('en');

describe('Backup Now before the default folder is set up', () => {
  it('waits for the folder and writes the backup there', async () => {
    const db = await openClinicDb();
    renderWithDb(db, <BackupSection />);
    fireEvent.click(await screen.findByTestId('backup-now', {}, deadline));
    await new Promise((r) => setTimeout(r, 50));
    state.release();
    await waitFor(() => expect(state.written).toEqual([[folder]]), deadline);
  });
});
