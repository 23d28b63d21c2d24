// A stand-in for the native sync commands over one in-memory hub, for engine tests that cannot
// start a real hub (it advertises on the network). It keeps the hub's push rules (a row conflicts
// when the device's assumed copy is not the stored one, or its clock stamp is older or too far
// ahead) and the pull reply's shape; failures can be queued per command. The browser tests run the
// engine against the real hub through morvid-node.
import { compareHlc } from '../../src/db/hlc';

type Doc = Record<string, unknown>;

export interface FakeHubOptions {
  bootNonce?: string;
  schemaVersions?: Record<string, number>;
  declared?: boolean;
}

interface Stored {
  doc: Doc;
  seq: number;
}

const FUTURE_LIMIT_MS = 60_000;

export class FakeHub {
  bootNonce: string;
  primary = true;
  /** False stands for an older hub that does not say it arbitrates causality. */
  causalityGuard = true;
  /** First-pass pulls bring only documents changed since then (the hub's working set); unset: all. */
  workingSetSince?: number;
  schemaVersions: Record<string, number>;
  declared: boolean;
  readonly collections = new Map<string, Map<string, Stored>>();
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private seq = 0;
  private failures: { cmd: string; error: string; times: number }[] = [];
  /** Resolving hooks that hold a command until released (to interleave a teardown). */
  private gates = new Map<string, Promise<void>>();

  constructor(options: FakeHubOptions = {}) {
    this.bootNonce = options.bootNonce ?? 'a'.repeat(32);
    this.schemaVersions = options.schemaVersions ?? {};
    this.declared = options.declared ?? false;
  }

  docs(collection: string): Map<string, Stored> {
    let map = this.collections.get(collection);
    if (!map) {
      map = new Map();
      this.collections.set(collection, map);
    }
    return map;
  }

  put(collection: string, doc: Doc): void {
    this.docs(collection).set(String(doc.id), { doc: { ...doc }, seq: ++this.seq });
  }

  get(collection: string, id: string): Doc | undefined {
    return this.docs(collection).get(id)?.doc;
  }

  /** The next `times` calls of cmd fail with this text. */
  fail(cmd: string, error: string, times = 1): void {
    this.failures.push({ cmd, error, times });
  }

  /** Holds every call of cmd until the returned release is called. */
  hold(cmd: string): () => void {
    let release!: () => void;
    this.gates.set(cmd, new Promise<void>((r) => (release = r)));
    return () => {
      this.gates.delete(cmd);
      release();
    };
  }

  restart(bootNonce: string): void {
    this.bootNonce = bootNonce;
    this.collections.clear();
    this.seq = 0;
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const gate = this.gates.get(cmd);
    if (gate) await gate;
    await Promise.resolve();
    const failure = this.failures.find((f) => f.cmd === cmd && f.times > 0);
    if (failure) {
      failure.times -= 1;
      throw failure.error;
    }
    switch (cmd) {
      case 'lan_sync_get':
        return this.getRoute(String(args.path));
      case 'lan_sync_pull':
        return this.pull(args);
      case 'lan_sync_push':
        return this.push(String(args.collection), args.rows as Doc[]);
      default:
        return null;
    }
  }

  private getRoute(path: string): unknown {
    if (path === '/status') {
      return {
        running: true,
        bootNonce: this.bootNonce,
        causalityGuard: this.causalityGuard,
        serverTimeMs: Date.now(),
        primary: this.primary,
        requestEpoch: 'e'.repeat(32),
      };
    }
    if (path === '/health') return { status: 'Ready' };
    const count = /^\/([A-Za-z]+)\/count$/.exec(path);
    if (count) return { count: this.docs(count[1]).size };
    throw new Error(`Hub GET failed: 404 Not Found `);
  }

  private pull(args: Record<string, unknown>): unknown {
    const after = typeof args.checkpointSeq === 'number' ? args.checkpointSeq : 0;
    const limit = Number(args.limit);
    // The hydration modes: one document by id, or every document of one patient.
    const mode = (s: Stored) =>
      args.filterMode === 'single-doc' ? s.doc.id === args.docId : args.filterMode === 'by-patient' ? s.doc.patientId === args.patientId : true;
    // The working set: with workingSetSince, only the documents changed since then.
    const working = (s: Stored) => args.filterMode !== 'working-set' || this.workingSetSince === undefined || Number(s.doc.updatedAt) >= this.workingSetSince;
    const rows = [...this.docs(String(args.collection)).values()].filter((s) => s.seq > after && mode(s) && working(s)).sort((a, b) => a.seq - b.seq);
    const page = rows.slice(0, limit);
    const last = page.at(-1);
    return {
      documents: page.map((s) => ({ ...s.doc, seq: s.seq })),
      checkpoint: last ? { id: last.doc.id, updatedAt: last.doc.updatedAt ?? 0, seq: last.seq } : null,
      schema_versions: this.schemaVersions,
      schema_versions_declared: this.declared,
      cutoff: args.filterMode === 'working-set' ? (this.workingSetSince ?? 0) : null,
    };
  }

  private push(collection: string, rows: Doc[]): Doc[] {
    if (!this.primary) {
      throw `Hub push failed: 409 Conflict {"deviceId":"hub-b","error":"demoted","ip":"192.168.1.30","port":4242}`;
    }
    const conflicts: Doc[] = [];
    const limit = Date.now() + FUTURE_LIMIT_MS;
    const beyond = (hlc: unknown) => typeof hlc === 'string' && Number(hlc.split(':')[0]) > limit;
    for (const row of rows) {
      const next = row.newDocumentState as Doc;
      const assumed = row.assumedMasterState as Doc | null | undefined;
      const stored = this.get(collection, String(next.id));
      let conflict = false;
      if (stored) {
        // As the hub: two states of one millisecond are told apart by the assumed state's stamp.
        if (!assumed || assumed.updatedAt !== stored.updatedAt) conflict = true;
        else if (typeof assumed.hlc === 'string' && assumed.hlc !== stored.hlc) conflict = true;
        else if (typeof next.hlc === 'string' && typeof stored.hlc === 'string') {
          if (beyond(next.hlc)) conflict = true;
          else if (!beyond(stored.hlc) && compareHlc(next.hlc, stored.hlc) < 0) conflict = true;
        }
      }
      if (conflict) conflicts.push({ ...stored });
      else this.put(collection, next);
    }
    return conflicts;
  }
}

/** Installs the hub as the page's desktop bridge (window.__MORVID__) for the engine under test. */
export function installFakeShell(hub: FakeHub | FakeLan): void {
  (globalThis as { window?: unknown }).window = {
    __MORVID__: {
      kind: 'bridge',
      invoke: (cmd: string, args?: Record<string, unknown>) => hub.invoke(cmd, args ?? {}),
      listen: async () => () => undefined,
    },
  };
}

/**
 * Several hubs (or hub instances) on one LAN: each command goes to the hub its hubBaseUrl names;
 * a URL that leads nowhere (no hub there, or this device cut off) fails as a lost connection.
 */
export class FakeLan {
  readonly hubs = new Map<string, FakeHub>();
  /** Set while this device is cut off the LAN. */
  cut = false;

  at(hubBaseUrl: string, hub: FakeHub): FakeHub {
    this.hubs.set(hubBaseUrl, hub);
    return hub;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const hub = this.cut ? undefined : this.hubs.get(String(args.hubBaseUrl));
    if (!hub) return Promise.reject(`error sending request for url (${String(args.hubBaseUrl)}): connection refused`);
    return hub.invoke(cmd, args);
  }
}

export function removeFakeShell(): void {
  delete (globalThis as { window?: unknown }).window;
}
