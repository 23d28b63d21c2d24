/**
 * The application root, rendered once the database is open: it notes the session start, gates
 * everything behind the privacy consent, and then mounts the router with the outer error boundary
 * (lock gate and routes, tray bridge, direction watcher, update banner) and the toast area. The
 * page file the shell loads ("/index.html") is the start page: the dashboard.
 */

import { useEffect, useState, useSyncExternalStore } from 'react';
import { BrowserRouter } from 'react-router';
import { Direction } from 'radix-ui';
import { Toaster } from 'sonner';
import { CrashScreen } from './components/errors/CrashScreen';
import { ErrorBoundary } from './components/errors/ErrorBoundary';
import { AppRoutes } from './AppRoutes';
import { hasPrivacyConsent, PrivacyConsentScreen } from './components/privacy/PrivacyConsentScreen';
import { SessionLockGate } from './components/session/SessionLockGate';
import { TrayEventBridge } from './components/tray/TrayEventBridge';
import { UpdateBanner } from './components/update/UpdateBanner';
import { useDirection } from './i18n/hooks';
import { markSessionStart } from './lib/session/sessionStart';

/** The address of the page file itself; the router knows it as "/" (the dashboard). */
export const PAGE_FILE_PATH = '/index.html';

/** Rewrites the page file's address to "/" before the router reads it, keeping query and fragment. */
export function startAtDashboard(): void {
  if (window.location.pathname !== PAGE_FILE_PATH) return;
  window.history.replaceState(window.history.state, '', '/' + window.location.search + window.location.hash);
}

function subscribeDocumentDirection(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['dir'] });
  return () => observer.disconnect();
}

/** The document's direction, re-read whenever its dir attribute changes. */
export function useDocumentDirection(): 'rtl' | 'ltr' {
  return useSyncExternalStore(
    subscribeDocumentDirection,
    () => (document.documentElement.dir === 'rtl' ? 'rtl' : 'ltr'),
    () => 'rtl',
  );
}

function DirectionWatcher(): null {
  useDocumentDirection();
  return null;
}

export function App() {
  const [consented, setConsented] = useState(hasPrivacyConsent);
  const dir = useDirection();
  const documentDir = useDocumentDirection();

  useEffect(() => markSessionStart('app-mount'), []);

  if (!consented) return <PrivacyConsentScreen onAccepted={() => setConsented(true)} />;

  // Before the router's first render: it reads the address once, when it mounts.
  startAtDashboard();

  return (
    <Direction.Provider dir={dir}>
      <BrowserRouter>
        <ErrorBoundary fallback={() => <CrashScreen />}>
          <SessionLockGate>
            <AppRoutes />
          </SessionLockGate>
          <TrayEventBridge />
          <DirectionWatcher />
          <UpdateBanner />
        </ErrorBoundary>
        <Toaster
          position={documentDir === 'rtl' ? 'bottom-right' : 'bottom-left'}
          dir={documentDir}
          richColors
        />
      </BrowserRouter>
    </Direction.Provider>
  );
}
