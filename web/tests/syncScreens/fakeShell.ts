// A desktop shell for the hub control tests: each command answers from a handler (or fails with
// its text), every call is recorded, and events can be sent to the listeners.
import { MemoryStorage } from '../restore/memoryLocalStorage';

/** Keeps the test output to the assertions: the modules' console lines are not checked here. */
export function quietConsole(): void {
  console.info = () => undefined;
}

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeShell {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  fail(cmd: string, error: string): this {
    return this.on(cmd, () => {
      throw error;
    });
  }

  emit(event: string, payload: unknown = {}): void {
    for (const listener of this.listeners.get(event) ?? []) listener({ event, payload });
  }

  called(cmd: string): { cmd: string; args: Record<string, unknown> }[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** As the page's bridge: on the window of a DOM test, else on a stand-in window. */
  install(): void {
    const g = globalThis as unknown as { window?: Record<string, unknown> };
    usesStandIn = g.window === undefined;
    if (usesStandIn) g.window = {};
    Object.assign(g.window as Record<string, unknown>, {
      __MORVID__: {
        kind: 'bridge',
        invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
          this.calls.push({ cmd, args });
          const handler = this.handlers.get(cmd);
          return handler ? handler(args) : null;
        },
        listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
          let set = this.listeners.get(event);
          if (!set) this.listeners.set(event, (set = new Set()));
          set.add(handler);
          return () => set.delete(handler);
        },
      },
    });
  }
}

export function installStorage(): void {
  for (const name of ['localStorage', 'sessionStorage']) {
    Object.defineProperty(globalThis, name, { value: new MemoryStorage(), configurable: true, writable: true });
  }
}

let usesStandIn = false;

export function removeShell(): void {
  const g = globalThis as unknown as { window?: Record<string, unknown> };
  if (usesStandIn) delete g.window;
  else if (g.window) delete g.window.__MORVID__;
}
