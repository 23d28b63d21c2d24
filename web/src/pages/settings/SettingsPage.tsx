/**
 * The settings page: one tab at a time, chosen by the address ("/settings?tab=backup"); choosing a
 * tab replaces the history entry, so the back button does not step through tabs. Administrator
 * tabs are shown to administrators only and their content is gated again.
 */

import type { ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import { useTranslation } from 'react-i18next';
import { BackupSection } from '../../components/backup/BackupSection';
import { PageHeader } from '../../components/common/PageHeader';
import { useDesktopShell } from '../../hooks/useDesktopShell';
import { AdminOnly, useCurrentRole } from '../../lib/currentRole';
import { useOnboarding } from '../../lib/onboarding/useOnboarding';
import { AccessibilityTab } from './AccessibilityTab';
import { DesktopTab } from './DesktopTab';
import { DisplayTab } from './DisplayTab';
import { HelpTab } from './HelpTab';
import { PrivacyTab } from './PrivacyTab';
import { searchWithTab, selectedSettingsTab, TAB_PARAM, visibleSettingsTabs, type SettingsTabId } from './settingsTabs';
import { DbHistoryTab } from './tabs/DbHistoryTab';
import { DevicesTab } from './tabs/DevicesTab';
import { DoctorsTab } from './tabs/DoctorsTab';
import { ErrorLogTab } from './tabs/ErrorLogTab';
import { ImportTab } from './tabs/ImportTab';
import { SchedulingTab } from './tabs/SchedulingTab';
import { SecurityTab } from './tabs/SecurityTab';
import { StaffTab } from './tabs/StaffTab';

function tabContent(id: SettingsTabId): ReactNode {
  switch (id) {
    case 'scheduling':
      return <SchedulingTab />;
    case 'display':
      return <DisplayTab />;
    case 'accessibility':
      return <AccessibilityTab />;
    case 'doctors':
      return <DoctorsTab />;
    case 'staff':
      return <AdminOnly><StaffTab /></AdminOnly>;
    case 'backup':
      return <AdminOnly><BackupSection /></AdminOnly>;
    case 'dbHistory':
      return <DbHistoryTab />;
    case 'security':
      return <AdminOnly><SecurityTab /></AdminOnly>;
    case 'devices':
      return <DevicesTab />;
    case 'desktop':
      return <DesktopTab />;
    case 'errorLog':
      return <AdminOnly><ErrorLogTab /></AdminOnly>;
    case 'import':
      return <AdminOnly><ImportTab /></AdminOnly>;
    case 'privacy':
      return <PrivacyTab />;
    case 'help':
      return <HelpTab />;
  }
}

export function SettingsPage() {
  const { t } = useTranslation();
  const { isDesktop } = useDesktopShell();
  const { isAdmin, isBootstrap } = useCurrentRole();
  const [searchParams, setSearchParams] = useSearchParams();
  useOnboarding();

  const tabs = visibleSettingsTabs({ isAdmin, isDesktop });
  const selected = selectedSettingsTab(searchParams.get(TAB_PARAM), tabs);
  const choose = (id: SettingsTabId) => setSearchParams((current) => searchWithTab(current, id), { replace: true });

  return (
    <div data-testid="page-settings">
      <PageHeader title={t('nav.settings')} />
      {isBootstrap ? (
        <div className="mb-4 rounded-lg border border-blue-200 bg-blue-50 p-3 text-sm text-blue-900" role="note" data-testid="bootstrap-banner">
          {t('settings.bootstrapBanner')}
        </div>
      ) : null}
      <div role="tablist" className="mb-6 flex flex-wrap gap-1 border-b border-border" data-testid="settings-tabs">
        {tabs.map((tab) => (
          <button
            key={tab.id}
            type="button"
            role="tab"
            id={`settings-tab-${tab.id}`}
            aria-selected={tab.id === selected}
            aria-controls="settings-tabpanel"
            data-tab={tab.id}
            onClick={() => choose(tab.id)}
            className={`-mb-px border-b-2 px-3 py-2 text-sm font-medium ${
              tab.id === selected ? 'border-primary text-primary' : 'border-transparent text-muted-foreground hover:text-foreground'
            }`}
          >
            {t(tab.label)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="settings-tabpanel" aria-labelledby={`settings-tab-${selected}`} data-tab-panel={selected}>
        {tabContent(selected)}
      </div>
    </div>
  );
}
