/**
 * The routes, all inside the layout; each page is its own module, loaded on first visit. A path
 * that no route names shows the layout with an empty main area. The inner error boundary covers
 * the layout, the page and the search dialog, and clears itself when the path changes.
 */

import { lazy, Suspense, useEffect, type ComponentType, type LazyExoticComponent } from 'react';
import { Route, Routes, useLocation } from 'react-router';
import { BoundaryPanel } from './components/errors/BoundaryPanel';
import { ErrorBoundary } from './components/errors/ErrorBoundary';
import { CommandPalette } from './components/search/CommandPalette';
import { PageLoading } from './components/common/PageLoading';
import { AppLayout } from './components/layout/AppLayout';
import { startupSettled, yieldToScreens } from './lib/boot/startupIdle';

// Each page's module, asked for once: on the first visit, or earlier by the preload below.
const preloads: (() => Promise<unknown>)[] = [];

function page<K extends string>(load: () => Promise<Record<K, ComponentType>>, name: K): LazyExoticComponent<ComponentType> {
  let loading: Promise<Record<K, ComponentType>> | null = null;
  const once = () => (loading ??= load().catch((err: unknown) => {
    loading = null;
    throw err;
  }));
  preloads.push(once);
  return lazy(() => once().then((m) => ({ default: m[name] })));
}

/**
 * The pages' modules, loaded one after another once the first screen after the unlock has read what
 * it shows, so that the first visit of a page (the appointments page carries the calendar) is as
 * quick as the next; a failed load is tried again on the visit.
 */
export async function preloadPages(): Promise<void> {
  await startupSettled();
  for (const load of preloads) {
    await load().catch(() => undefined);
    await yieldToScreens();
  }
}

const DashboardPage = page(() => import('./pages/DashboardPage'), 'DashboardPage');
const PatientsPage = page(() => import('./pages/PatientsPage'), 'PatientsPage');
const PatientDetailPage = page(() => import('./pages/PatientDetailPage'), 'PatientDetailPage');
const AppointmentsPage = page(() => import('./pages/AppointmentsPage'), 'AppointmentsPage');
const SettingsPage = page(() => import('./pages/settings/SettingsPage'), 'SettingsPage');
const ConflictsPage = page(() => import('./pages/ConflictsPage'), 'ConflictsPage');

function Loaded({ Page }: { Page: LazyExoticComponent<ComponentType> }) {
  return (
    <Suspense fallback={<PageLoading />}>
      <Page />
    </Suspense>
  );
}

export function AppRoutes() {
  const location = useLocation();
  useEffect(() => {
    void preloadPages();
  }, []);
  return (
    <ErrorBoundary resetKeys={[location.pathname]} fallback={(reset) => <BoundaryPanel onRetry={reset} />}>
      <Routes>
        <Route element={<AppLayout />}>
          <Route index element={<Loaded Page={DashboardPage} />} />
          <Route path="patients" element={<Loaded Page={PatientsPage} />} />
          <Route path="patients/:id" element={<Loaded Page={PatientDetailPage} />} />
          <Route path="appointments" element={<Loaded Page={AppointmentsPage} />} />
          <Route path="settings" element={<Loaded Page={SettingsPage} />} />
          <Route path="conflicts" element={<Loaded Page={ConflictsPage} />} />
          <Route path="*" element={null} />
        </Route>
      </Routes>
      <CommandPalette />
    </ErrorBoundary>
  );
}
