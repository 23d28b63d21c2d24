/**
 * The header row: the title, the main navigation (the dashboard link is active on "/" only), the
 * search button that opens the global search with Ctrl K (⌘K on Apple platforms), the sync chip,
 * the lock control (another staff member signs in at a computer left signed in) and the language
 * toggle. The data-tour anchors are the guided tour's targets.
 */

import { NavLink } from 'react-router';
import { useTranslation } from 'react-i18next';
import { LanguageToggle } from '../common/LanguageToggle';
import { LockIcon, SearchIcon } from '../common/icons';
import { useDatabase } from '../../lib/dbContext';
import { requestLock } from '../../lib/session/lockRequest';
import { SyncChip } from '../sync/SyncChip';

export const NAV_LINKS = [
  { to: '/', label: 'nav.dashboard', tour: 'tour-dashboard' },
  { to: '/patients', label: 'nav.patients', tour: 'tour-patients' },
  { to: '/appointments', label: 'nav.appointments', tour: 'tour-appointments' },
  { to: '/settings', label: 'nav.settings', tour: 'tour-settings' },
] as const;

export function isApplePlatform(platform: string = typeof navigator !== 'undefined' ? navigator.platform : ''): boolean {
  return /Mac|iPhone|iPad|iPod/.test(platform);
}

/** Opens the global search the way its shortcut does: a key-down of "k" with the platform's modifier. */
export function openGlobalSearch(): void {
  const apple = isApplePlatform();
  document.dispatchEvent(
    new KeyboardEvent('keydown', { key: 'k', metaKey: apple, ctrlKey: !apple, bubbles: true, cancelable: true }),
  );
}

export function AppHeader() {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const hint = isApplePlatform() ? '⌘K' : 'Ctrl K';
  return (
    <header className="flex items-center gap-4 border-b border-border bg-background px-4 py-2 print-hidden">
      <span className="text-lg font-bold text-primary">{t('app.title')}</span>
      <nav aria-label={t('nav.mainNavigation')} className="flex items-center gap-1">
        {NAV_LINKS.map((link) => (
          <NavLink
            key={link.to}
            to={link.to}
            end={link.to === '/'}
            data-tour={link.tour}
            className={({ isActive }) =>
              `rounded-md px-3 py-2 text-sm font-medium transition-colors ${
                isActive ? 'bg-primary text-primary-foreground' : 'text-muted-foreground hover:bg-muted hover:text-foreground'
              }`
            }
          >
            {t(link.label)}
          </NavLink>
        ))}
      </nav>
      <div className="flex-1" />
      <button
        type="button"
        data-tour="tour-search"
        aria-label={t('search.title')}
        onClick={openGlobalSearch}
        className="flex items-center gap-2 rounded-md border border-border px-3 py-1.5 text-sm text-muted-foreground hover:bg-muted"
      >
        <SearchIcon className="size-4" />
        <span>{t('search.title')}</span>
        <kbd dir="ltr" className="rounded border border-border bg-muted px-1.5 text-xs">
          {hint}
        </kbd>
      </button>
      <SyncChip />
      {db ? (
        // Locks this computer at once: the next member signs in with their own PIN.
        <button
          type="button"
          data-testid="header-lock"
          aria-label={t('session.lockNow')}
          title={t('session.lockNow')}
          onClick={requestLock}
          className="flex items-center gap-1.5 rounded-md border border-border px-3 py-1.5 text-sm text-muted-foreground hover:bg-muted"
        >
          <LockIcon className="size-4" />
          <span>{t('session.lock')}</span>
        </button>
      ) : null}
      <LanguageToggle />
    </header>
  );
}
