/**
 * The settings page's tabs in their order, who sees each, and how the address selects one
 * (the query parameter "tab"; a missing, unknown or hidden tab selects "scheduling").
 */

export type SettingsTabId =
  | 'scheduling'
  | 'display'
  | 'accessibility'
  | 'doctors'
  | 'staff'
  | 'backup'
  | 'dbHistory'
  | 'security'
  | 'devices'
  | 'desktop'
  | 'errorLog'
  | 'import'
  | 'privacy'
  | 'help';

export type TabAudience = 'everyone' | 'admin' | 'desktop';

export interface SettingsTabDefinition {
  id: SettingsTabId;
  label: string;
  audience: TabAudience;
}

export const SETTINGS_TABS: readonly SettingsTabDefinition[] = [
  { id: 'scheduling', label: 'settings.schedulingTab', audience: 'everyone' },
  { id: 'display', label: 'settings.tabs.display', audience: 'everyone' },
  { id: 'accessibility', label: 'settings.tabs.accessibility', audience: 'everyone' },
  { id: 'doctors', label: 'settings.doctorsTab', audience: 'everyone' },
  { id: 'staff', label: 'settings.staffTab', audience: 'admin' },
  { id: 'backup', label: 'backup.title', audience: 'everyone' },
  { id: 'dbHistory', label: 'settings.tabs.dbHistory', audience: 'everyone' },
  { id: 'security', label: 'security.securityTab', audience: 'admin' },
  { id: 'devices', label: 'settings.tabs.devices', audience: 'everyone' },
  { id: 'desktop', label: 'settings.desktopTab', audience: 'desktop' },
  { id: 'errorLog', label: 'settings.errorLogTab', audience: 'admin' },
  { id: 'import', label: 'import.title', audience: 'admin' },
  { id: 'privacy', label: 'settings.privacyTab', audience: 'everyone' },
  { id: 'help', label: 'settings.helpTab', audience: 'everyone' },
];

export const DEFAULT_SETTINGS_TAB: SettingsTabId = 'scheduling';
export const TAB_PARAM = 'tab';

export function visibleSettingsTabs(viewer: { isAdmin: boolean; isDesktop: boolean }): SettingsTabDefinition[] {
  return SETTINGS_TABS.filter(
    (tab) => tab.audience === 'everyone' || (tab.audience === 'admin' ? viewer.isAdmin : viewer.isDesktop),
  );
}

export function selectedSettingsTab(param: string | null, visible: readonly SettingsTabDefinition[]): SettingsTabId {
  return visible.find((tab) => tab.id === param)?.id ?? DEFAULT_SETTINGS_TAB;
}

/** The query after choosing a tab: "scheduling" removes the parameter; other parameters stay. */
export function searchWithTab(current: URLSearchParams, tab: SettingsTabId): URLSearchParams {
  const next = new URLSearchParams(current);
  if (tab === DEFAULT_SETTINGS_TAB) next.delete(TAB_PARAM);
  else next.set(TAB_PARAM, tab);
  return next;
}
