// The sync screens with their inputs set from the test: the header's chip (and its popover), every
// banner and the desktop tab's hub card and device list, over a stand-in shell and device roster.
// window.__screens sets the sync status, impediment, role and flags, sends shell events and
// switches the language.
import { createRoot } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { BehaviorSubject } from 'rxjs';
import { Toaster } from 'sonner';
import { CLOSED_DATABASE, DatabaseContext } from '../../src/lib/dbContext';
import { DeviceList } from '../../src/components/sync/DeviceList';
import { HubCard } from '../../src/components/sync/HubCard';
import { LanProgressBanner } from '../../src/components/sync/LanProgressBanner';
import { NoBackupHostBanner } from '../../src/components/sync/NoBackupHostBanner';
import { SplitBrainBanner } from '../../src/components/sync/SplitBrainBanner';
import { SyncChip } from '../../src/components/sync/SyncChip';
import { UnarbitratedHubBanner } from '../../src/components/sync/UnarbitratedHubBanner';
import { VersionMismatchBanner } from '../../src/components/sync/VersionMismatchBanner';
import type { ClinicDatabase, DeviceDoc, SchemaRole } from '../../src/db';
import { schemaMismatch, schemaRole } from '../../src/db';
import { i18n, initI18n } from '../../src/i18n';
import { clearImpediment, patchSyncStatus, raiseImpediment, setNoBackupHost, type SyncImpediment, type SyncStatus } from '../../src/lib/sync';
import { setHubUnarbitrated } from '../../src/lib/sync/status/syncStatus';
import { hostRole, hubHasLanAddress, type HostRole } from '../../src/lib/sync/hub';
import { syncedHub } from '../../src/lib/sync/monitors/contact';
import './harness.css';

type Listener = (e: { event: string; payload: unknown }) => void;
const listeners = new Map<string, Set<Listener>>();
const responses: Record<string, unknown> = { get_hub_status: null, get_pairing_pin: null };
window.__MORVID__ = {
  kind: 'bridge',
  invoke: async (cmd) => responses[cmd] ?? null,
  listen: async (event, handler) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler as Listener);
    return () => set.delete(handler as Listener);
  },
};

const devices = new BehaviorSubject<DeviceDoc[]>([]);
const db = {
  devices: {
    find: () => ({ $: { subscribe: (o: { next: (docs: { toJSON: () => DeviceDoc }[]) => void }) => devices.subscribe((d) => o.next(d.map((doc) => ({ toJSON: () => doc })))) } }),
    findOne: () => ({ exec: async () => null }),
  },
  // No staff yet: the set-up mode, in which the hub card's switch is shown.
  staff: { count: () => ({ $: new BehaviorSubject(0) }), findOne: () => ({ $: new BehaviorSubject(null) }) },
  collections: {},
} as unknown as ClinicDatabase;

export interface ScreensState {
  status?: Partial<SyncStatus>;
  impediment?: SyncImpediment | null;
  role?: HostRole;
  /** Whether this device's running hub has a LAN address (null: unknown). */
  hubLan?: boolean | null;
  schema?: { mismatch: boolean; role: SchemaRole };
  unarbitrated?: boolean;
  noBackupHost?: boolean;
  devices?: DeviceDoc[];
  /** The device id that the hub this device syncs to gives in its /status. */
  syncedHubDeviceId?: string | null;
  responses?: Record<string, unknown>;
}

declare global {
  interface Window {
    __screens: {
      set: (state: ScreensState) => void;
      emit: (event: string, payload: unknown) => void;
      language: (lng: string) => Promise<void>;
    };
  }
}

window.__screens = {
  set(state) {
    if (state.responses) Object.assign(responses, state.responses);
    if (state.status) patchSyncStatus(state.status);
    if (state.impediment !== undefined) {
      for (const i of ['needs-restart', 'needs-update', 'needs-unlock'] as const) clearImpediment(i);
      if (state.impediment) raiseImpediment(state.impediment);
    }
    if (state.role) hostRole.next(state.role);
    if (state.hubLan !== undefined) hubHasLanAddress.next(state.hubLan);
    if (state.schema) {
      schemaRole.next(state.schema.role);
      schemaMismatch.next(state.schema.mismatch);
    }
    if (state.unarbitrated !== undefined) setHubUnarbitrated(state.unarbitrated);
    if (state.noBackupHost !== undefined) setNoBackupHost(state.noBackupHost);
    if (state.devices) devices.next(state.devices);
    if (state.syncedHubDeviceId !== undefined)
      syncedHub.next(state.syncedHubDeviceId ? { hubBaseUrl: 'http://192.168.1.20:4242', deviceId: state.syncedHubDeviceId } : null);
  },
  emit(event, payload) {
    for (const listener of listeners.get(event) ?? []) listener({ event, payload });
  },
  language: async (lng) => {
    await i18n.changeLanguage(lng);
  },
};

initI18n();
localStorage.setItem('morvid_device_id', 'this-device');

function Screens() {
  return (
    <MemoryRouter>
      <DatabaseContext.Provider value={{ ...CLOSED_DATABASE, db, isOpen: true, isReady: true, clinicId: 'mv-ABCD-EFGH-JKMN' }}>
        <div data-testid="banners">
          <VersionMismatchBanner />
          <UnarbitratedHubBanner />
          <LanProgressBanner />
          <SplitBrainBanner />
          <NoBackupHostBanner />
        </div>
        <header className="flex items-center gap-4 border-b border-border px-4 py-2" data-testid="header">
          <span className="text-lg font-bold text-primary">Morvid</span>
          <div className="flex-1" />
          <SyncChip />
        </header>
        <main className="flex max-w-3xl flex-col gap-6 p-6" data-testid="cards">
          <HubCard />
          <DeviceList onAddDevice={() => undefined} />
        </main>
        <Toaster />
      </DatabaseContext.Provider>
    </MemoryRouter>
  );
}

createRoot(document.getElementById('root')!).render(<Screens />);
