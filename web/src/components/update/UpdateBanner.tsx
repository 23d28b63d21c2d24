/**
 * The update banner: a bar across the bottom of the window above everything else, showing the
 * update flow's phase (useAutoUpdate) with its controls. Nothing outside the desktop shell, in
 * phase "idle" or without an offer.
 */

import { useState, type SVGProps } from 'react';
import { useTranslation } from 'react-i18next';
import { useUiFormat } from '../../i18n/hooks';
import { isDesktopShell } from '../../lib/desktop';
import { getBackupDestinations, type BackupDestination } from '../../lib/backup/destinations';
import { logInfo } from '../../lib/log';
import { useAutoUpdate, type AutoUpdate } from '../../lib/update/useAutoUpdate';
import { Button } from '../common/Button';
import { TextWithValue } from '../common/TextWithValue';

function Svg({ children, ...props }: SVGProps<SVGSVGElement>) {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" {...props}>
      {children}
    </svg>
  );
}

const DownloadIcon = () => (
  <Svg>
    <path d="M12 3v12" />
    <path d="m7 10 5 5 5-5" />
    <path d="M5 21h14" />
  </Svg>
);
const CloseIcon = () => (
  <Svg>
    <path d="M18 6 6 18" />
    <path d="m6 6 12 12" />
  </Svg>
);
const ErrorIcon = () => (
  <Svg className="text-destructive">
    <circle cx="12" cy="12" r="9" />
    <path d="M12 8v5" />
    <path d="M12 16h.01" />
  </Svg>
);
const Spinner = () => (
  <span data-testid="update-spinner" className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-current border-t-transparent" />
);

function DismissButton({ onClick }: { onClick: () => void }) {
  const { t } = useTranslation();
  return (
    <Button variant="ghost" size="sm" onClick={onClick} aria-label={t('update.dismiss')} data-testid="update-dismiss">
      <CloseIcon />
      <span className="sr-only">{t('update.dismiss')}</span>
    </Button>
  );
}

function FolderChooser({ onPick, onCancel }: { onPick: (id: string) => void; onCancel: () => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [destinations] = useState<BackupDestination[]>(getBackupDestinations);
  return (
    <>
      {open && destinations.length > 0 ? (
        <select
          data-testid="update-folder-chooser"
          className="h-8 rounded-md border border-border bg-background px-2 text-sm"
          value=""
          onChange={(e) => {
            const id = e.target.value;
            if (!id) return;
            logInfo({ context: 'UpdateBanner.desktop', action: 'tryDifferentFolder', id });
            setOpen(false);
            onPick(id);
          }}
        >
          <option value="" disabled>
            {t('update.tryDifferentFolder')}
          </option>
          {destinations.map((d) => (
            <option key={d.id} value={d.id}>
              {d.label}
            </option>
          ))}
        </select>
      ) : (
        <Button size="sm" variant="outline" onClick={() => setOpen(true)} data-testid="update-try-different-folder">
          {t('update.tryDifferentFolder')}
        </Button>
      )}
      <Button
        size="sm"
        variant="ghost"
        onClick={() => {
          setOpen(false);
          onCancel();
        }}
        data-testid="update-cancel"
      >
        {t('update.cancelUpdate')}
      </Button>
    </>
  );
}

function BannerBody({ flow }: { flow: AutoUpdate }) {
  const { t } = useTranslation();
  const format = useUiFormat();
  const { phase, update, progress, backupError } = flow;
  const percent = progress ?? 0;
  switch (phase) {
    case 'available':
      return (
        <>
          <TextWithValue className="flex-1" text={t('update.available')} name="version" value={update?.version ?? ''} />
          <Button size="sm" onClick={() => void flow.downloadAndInstall()} data-testid="update-download">
            <DownloadIcon />
            {t('update.download')}
          </Button>
          <Button size="sm" variant="ghost" onClick={() => void flow.forceBackup()} data-testid="update-force-backup">
            {t('update.forceBackup')}
          </Button>
          <DismissButton onClick={flow.dismiss} />
        </>
      );
    case 'downloading':
      return (
        <>
          <span className="flex-1">{t('update.downloading', { percent })}</span>
          <div className="h-2 w-40 overflow-hidden rounded bg-muted" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
            <div className="h-full bg-primary transition-all" style={{ width: `${percent}%` }} />
          </div>
          <span data-testid="update-percent">{format.percent(percent)}</span>
        </>
      );
    case 'ready':
      return (
        <>
          <span className="flex-1">{t('update.restart')}</span>
          <Button size="sm" onClick={() => void flow.downloadAndInstall()} data-testid="update-restart">
            {t('update.restart')}
          </Button>
          <DismissButton onClick={flow.dismiss} />
        </>
      );
    case 'backup-checking':
      return (
        <>
          <span className="flex-1">{t('update.backupChecking')}</span>
          <Spinner />
        </>
      );
    case 'backup-running':
      return (
        <>
          <span className="flex-1">{t('update.backupRunning')}</span>
          <div className="h-2 w-40 animate-pulse rounded bg-primary/60" />
        </>
      );
    case 'backup-failed':
      return (
        <>
          <ErrorIcon />
          <span className="flex-1">
            {t('update.backupFailed')}
            {backupError?.message ? ` — ${backupError.message}` : ''}
          </span>
          <FolderChooser onPick={(id) => void flow.tryDifferentFolder(id)} onCancel={flow.cancelUpdate} />
          <DismissButton onClick={flow.dismiss} />
        </>
      );
    case 'installing':
      return (
        <>
          <span className="flex-1">{t('update.installing')}</span>
          <Spinner />
        </>
      );
    default:
      return null;
  }
}

function Banner() {
  const flow = useAutoUpdate();
  if (flow.phase === 'idle' || !flow.update) return null;
  return (
    <div
      data-testid="update-banner"
      data-phase={flow.phase}
      role="status"
      className="fixed inset-x-0 bottom-0 z-[1000] flex items-center gap-3 border-t border-border bg-background px-4 py-2 text-sm shadow-lg"
    >
      <BannerBody flow={flow} />
    </div>
  );
}

export function UpdateBanner() {
  if (!isDesktopShell()) return null;
  return <Banner />;
}
