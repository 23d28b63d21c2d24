/**
 * How another device joins this hub: the pairing link as a QR code, the current PIN (it changes
 * every five minutes, and a change is announced for 8 s), and the address and clinic id to type by
 * hand. The link itself is only ever shown as the QR code. Without a PIN the hub's address alone
 * is offered (HostAddressCard). PairingArea picks between them from the hub's status.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { copyText } from '../../lib/clipboard';
import { formatNumberWithLocale, numberLocale } from '../../lib/locale/number';
import { buildPairingLink, isUsableLanAddress } from '../../lib/pairing/pairingLink';
import { useNumberingSystem } from '../../lib/preferences/numberingSystem';
import { Button } from '../common/Button';
import { CheckIcon, CopyIcon, NetworkIcon } from '../common/icons';
import { MixedText } from '../common/MixedText';
import { QrCode } from './QrCode';

/** The hub's PIN rotation period in minutes (300 s). */
export const PIN_ROTATION_MINUTES = 5;
export const PIN_REFRESHED_NOTICE_MS = 8000;
export const COPIED_FEEDBACK_MS = 2000;

/** A flag that turns itself off after ms; set() starts the time again. */
function useTimedFlag(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    if (!on) return;
    const timer = setTimeout(() => setOn(false), ms);
    return () => clearTimeout(timer);
  }, [on, generation, ms]);
  const set = useCallback(() => {
    setOn(true);
    setGeneration((g) => g + 1);
  }, []);
  return [on, set];
}

function CopyButton({ text, label, context, testId }: { text: string; label: string; context: string; testId: string }) {
  const [copied, markCopied] = useTimedFlag(COPIED_FEEDBACK_MS);
  const copy = () =>
    copyText(text).then(markCopied, () => console.info('[Morvid]', { context, error: 'clipboard unavailable' }));
  return (
    <Button variant="ghost" size="sm" aria-label={label} onClick={() => void copy()} data-testid={testId}>
      {copied ? <CheckIcon className="size-4 text-green-600" data-testid={`${testId}-done`} /> : <CopyIcon className="size-4" />}
    </Button>
  );
}

export interface QRPairingDisplayProps {
  pin: string;
  localIp: string;
  port: number;
  clinicId: string;
}

export function QRPairingDisplay({ pin, localIp, port, clinicId }: QRPairingDisplayProps) {
  const { t, i18n } = useTranslation();
  const numbering = useNumberingSystem();
  const lastPin = useRef<string | null>(null);
  const [refreshed, markRefreshed] = useTimedFlag(PIN_REFRESHED_NOTICE_MS);
  useEffect(() => {
    if (lastPin.current !== null && lastPin.current !== pin) markRefreshed();
    lastPin.current = pin;
  }, [pin, markRefreshed]);
  const address = `${localIp}:${port}`;
  const minutes = formatNumberWithLocale(PIN_ROTATION_MINUTES, numberLocale(i18n.language ?? 'ar', numbering));
  return (
    <div className="space-y-4" data-testid="qr-pairing-display">
      <p className="text-sm">{t('qrPairing.instructions')}</p>
      <div className="flex flex-wrap items-center gap-4">
        <div className="rounded-lg border-4 border-border bg-white p-3">
          <QrCode text={buildPairingLink(localIp, port, pin, clinicId)} level="M" testId="pairing-qr" />
        </div>
        <div>
          <p className="text-sm text-muted-foreground">{t('qrPairing.pinLabel')}</p>
          <p
            dir="ltr"
            translate="no"
            className="rounded-lg border-4 border-primary px-3 py-1 font-mono text-3xl font-bold"
            style={{ letterSpacing: '0.25em' }}
            data-testid="pairing-pin"
          >
            {pin}
          </p>
        </div>
      </div>
      <p className="text-xs text-muted-foreground">{t('qrPairing.pinRotates', { count: minutes })}</p>
      <div role="status" aria-live="polite" className={refreshed ? 'text-center text-xs text-primary' : 'sr-only'} data-testid="pin-refreshed">
        {refreshed ? t('qrPairing.pinJustRotated') : ''}
      </div>
      <div className="space-y-2 rounded-lg border-2 border-dashed border-border p-3 text-sm">
        <p>{t('qrPairing.manualFallback')}</p>
        <div className="flex items-center gap-2">
          <span>{t('qrPairing.ipAddress')}:</span>
          <MixedText text={address} direction="ltr" className="font-mono" translate="no" data-testid="pairing-address" />
          <CopyButton text={address} label={t('qrPairing.copyIpAriaLabel')} context="QRPairingDisplay.handleCopyIp" testId="copy-ip" />
        </div>
        <div className="flex items-center gap-2">
          <span>{t('pairing.join.clinicId')}:</span>
          <span dir="ltr" className="font-mono break-all" translate="no" data-testid="pairing-clinic-id">
            {clinicId}
          </span>
          <CopyButton
            text={clinicId}
            label={t('qrPairing.copyClinicIdAriaLabel')}
            context="QRPairingDisplay.handleCopyClinicId"
            testId="copy-clinic-id"
          />
        </div>
      </div>
    </div>
  );
}

function AddressCardHeader() {
  const { t } = useTranslation();
  return (
    <div className="mb-4 flex items-start gap-3">
      <NetworkIcon className="mt-0.5 size-5 text-primary" />
      <div>
        <h3 className="font-semibold">{t('hostAddress.title')}</h3>
        <p className="text-sm text-muted-foreground">{t('hostAddress.subtitle')}</p>
      </div>
    </div>
  );
}

export function HostAddressCard({ ip, port }: { ip: string; port: number }) {
  const { t } = useTranslation();
  const [copied, markCopied] = useTimedFlag(COPIED_FEEDBACK_MS);
  const address = `${ip}:${port}`;
  const copy = () =>
    copyText(address).then(markCopied, () => console.info('[Morvid]', { context: 'HostAddressCard.handleCopy', error: 'clipboard unavailable' }));
  return (
    <section className="rounded-xl border border-border p-4" data-testid="host-address-card">
      <AddressCardHeader />
      <div className="inline-block rounded-md border border-border bg-white p-3">
        <QrCode text={address} level="L" testId="host-address-qr" />
      </div>
      <div className="mt-3 flex items-center gap-2">
        <MixedText text={address} direction="ltr" className="font-mono tabular-nums" translate="no" data-testid="host-address" />
        <Button variant="ghost" size="sm" aria-label={t('hostAddress.copyAriaLabel')} onClick={() => void copy()} data-testid="copy-host-address">
          {copied ? <CheckIcon className="size-4 text-green-600" /> : <CopyIcon className="size-4" />}
        </Button>
      </div>
      {copied ? <p className="text-xs text-green-700">{t('hostAddress.copiedFeedback')}</p> : null}
    </section>
  );
}

export interface PairingAreaProps {
  inDesktopShell: boolean;
  isRunning: boolean;
  ip: string;
  port: number;
  pin: string | null;
  clinicId: string;
}

/** Whether the devices tab shows a pairing area (and so its add-device button). */
export function showsPairingArea({ inDesktopShell, isRunning, ip, port }: Omit<PairingAreaProps, 'pin' | 'clinicId'>): boolean {
  return inDesktopShell && isRunning && isUsableLanAddress(ip, port);
}

/** The devices tab's pairing area: the QR display while the hub has a PIN, else its address alone. */
export function PairingArea(props: PairingAreaProps) {
  if (!showsPairingArea(props)) return null;
  if (props.pin) {
    return (
      <section className="rounded-xl border border-border p-4" data-testid="pairing-area">
        <AddressCardHeader />
        <QRPairingDisplay pin={props.pin} localIp={props.ip} port={props.port} clinicId={props.clinicId} />
      </section>
    );
  }
  return <HostAddressCard ip={props.ip} port={props.port} />;
}
