/**
 * Joining a clinic whose hub runs on another device (first launch), or re-pairing this device with
 * its own clinic (repair). It finds the hub (or takes the one chosen before), collects the PIN, a
 * name for this device and, on a first launch, this device's password, runs the pairing handshake
 * and hands the result to its owner. A pasted pairing link fills the manual fields.
 *
 * Cancel, and leaving the screen, abort a running handshake; a search result that arrives after
 * the flow left the screen is dropped.
 */

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke, isDesktopShell } from '../../lib/desktop';
import { getClinicId } from '../../lib/identity/clinicId';
import { getDeviceId } from '../../lib/identity/deviceId';
import { MIN_PASSWORD_LENGTH } from '../../lib/keys/keyMaterial';
import { toAsciiDigits } from '../../lib/normalize';
import { isAbortError, isPairingFailure, runPairingHandshake } from '../../lib/pairing/handshake';
import {
  checkSubmission,
  hubDisplayName,
  isFieldError,
  PAIRING_ERRORS,
  pickHub,
  type FieldError,
  type FieldName,
  type HubRecord,
  type JoinMode,
  type JoinResult,
} from '../../lib/pairing/joinForm';
import { parsePairingLink } from '../../lib/pairing/pairingLink';
import { errorMessage, logInfo } from '../../lib/log';
import { BootCard, INPUT_CLASS } from '../boot/BootCard';
import { Button } from '../common/Button';
import { NoNetworkIcon } from '../common/icons';
import { MixedText } from '../common/MixedText';
import { LanDiscoveryTest } from './LanDiscoveryTest';
import { Spinner } from './pairingIcons';

export type { JoinResult, HubRecord };

/** How long a search waits for browse_all_hubs_parallel. */
export const JOIN_SEARCH_WAIT_MS = 15_000;
export const DEFAULT_PORT_TEXT = '4242';
const SAMPLE_LINK = 'morvid://pair?ip=192.168.1.x&port=4242&pin=123456&clinicId=…';

type Phase = { kind: 'searching' } | { kind: 'found'; hub: HubRecord; name: string } | { kind: 'failed' } | { kind: 'idle' };

export interface JoinClinicFlowProps {
  onJoinComplete: (result: JoinResult) => void;
  preselectedHub?: HubRecord;
  /** "repair": only this clinic's other hubs are searched and no device password is asked. */
  mode?: JoinMode;
}

async function searchHubs(mode: JoinMode): Promise<HubRecord | null> {
  const timeout = new Promise<HubRecord[]>((resolve) => setTimeout(() => resolve([]), JOIN_SEARCH_WAIT_MS));
  const found = await Promise.race([invoke<HubRecord[]>('browse_all_hubs_parallel'), timeout]);
  return pickHub(Array.isArray(found) ? found : [], mode, getClinicId(), getDeviceId());
}

/**
 * The computer name of a hub as people know it: the mDNS host name without its trailing dot and
 * ".local"; a DNS-SD service name ("morvid-hub._morvid._tcp.local.") names no computer and gives
 * the empty name, like an address.
 */
export function hubComputerName(hub: Pick<HubRecord, 'hostname'>): string {
  const name = hubDisplayName(hub).replace(/\.+$/, '');
  if (/(^|\.)_[a-z0-9-]+\._(tcp|udp)(\.|$)/i.test(name)) return '';
  return name.replace(/\.local$/i, '');
}

/** The hub found or chosen: its computer (or address), the clinic it serves, and its address. */
function HubCard({ hub }: { hub: HubRecord }) {
  const { t } = useTranslation();
  const computer = hubComputerName(hub);
  return (
    <div className="rounded-lg border border-border p-4" data-testid="join-hub-card">
      <MixedText text={computer || hub.ip || ''} className="block font-medium" data-testid="join-hub-computer" />
      {hub.clinic_id ? (
        <p className="text-sm">
          {t('pairing.join.clinicId')}:{' '}
          <span dir="ltr" className="font-mono" translate="no" data-testid="join-hub-clinic">
            {hub.clinic_id}
          </span>
        </p>
      ) : null}
      <p className="text-sm text-muted-foreground" dir="ltr" translate="no">
        {hub.ip || computer}:{hub.port}
      </p>
    </div>
  );
}

function Field({
  label,
  children,
  error,
  hint,
  errorTestId,
}: {
  label: string;
  children: ReactNode;
  error?: string | null;
  hint?: string;
  errorTestId?: string;
}) {
  return (
    <label className="block text-sm font-medium">
      {label}
      {children}
      {hint ? <span className="mt-1 block text-xs font-normal text-muted-foreground">{hint}</span> : null}
      {error ? (
        <span className="mt-1 block text-sm font-normal text-destructive" role="alert" data-testid={errorTestId}>
          {error}
        </span>
      ) : null}
    </label>
  );
}

/** A left-to-right text field of the manual panel, its error under it. */
function LtrField(props: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  testId: string;
  error?: string | null;
  hint?: string;
  placeholder?: string;
  numeric?: boolean;
}) {
  return (
    <Field label={props.label} error={props.error} hint={props.hint} errorTestId={props.testId.replace('join-', 'join-error-')}>
      <input
        className={INPUT_CLASS}
        dir="ltr"
        inputMode={props.numeric ? 'numeric' : undefined}
        placeholder={props.placeholder}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        data-testid={props.testId}
      />
    </Field>
  );
}

export function JoinClinicFlow({ onJoinComplete, preselectedHub, mode = 'first-launch' }: JoinClinicFlowProps) {
  const { t } = useTranslation();
  const [phase, setPhase] = useState<Phase>(preselectedHub ? { kind: 'idle' } : { kind: 'searching' });
  const [panel, setPanel] = useState<'none' | 'why' | 'manual'>('none');
  const [address, setAddress] = useState('');
  const [port, setPort] = useState(DEFAULT_PORT_TEXT);
  const [clinicId, setClinicId] = useState('');
  const [link, setLink] = useState('');
  const [pin, setPin] = useState('');
  const [deviceName, setDeviceName] = useState('');
  const [unlock, setUnlock] = useState('');
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState<FieldError | null>(null);
  const controller = useRef<AbortController | null>(null);
  const removed = useRef(false);

  useEffect(() => {
    removed.current = false;
    return () => {
      removed.current = true;
      controller.current?.abort();
    };
  }, []);

  useEffect(() => {
    if (!isDesktopShell()) return;
    invoke<string>('get_hostname').then(
      (name) => {
        if (!removed.current && typeof name === 'string') setDeviceName((current) => current || name);
      },
      () => undefined,
    );
  }, []);

  const runSearch = useCallback(() => {
    if (!isDesktopShell()) return;
    searchHubs(mode).then(
      (hub) => {
        if (removed.current) return;
        setPhase(hub ? { kind: 'found', hub, name: hubComputerName(hub) } : { kind: 'failed' });
      },
      (err: unknown) => {
        if (removed.current) return;
        logInfo({ context: 'JoinClinicFlow', action: 'browse_all_hubs_parallel_failed', error: errorMessage(err) });
        setPhase({ kind: 'failed' });
      },
    );
  }, [mode]);

  useEffect(() => {
    if (!preselectedHub) runSearch();
  }, [preselectedHub, runSearch]);

  const retrySearch = () => {
    setPanel('none');
    setFormError(null);
    setPhase({ kind: 'searching' });
    runSearch();
  };

  const submit = async (hub: HubRecord | null) => {
    setFormError(null);
    const checked = checkSubmission({ mode, unlockPassword: unlock, address, port, clinicId, pin, deviceName }, hub);
    if (isFieldError(checked)) {
      setFormError(checked);
      return;
    }
    if (!isDesktopShell()) {
      setFormError({ field: 'general', key: 'pairing.error.unreachable' });
      return;
    }
    const abort = new AbortController();
    controller.current = abort;
    setBusy(true);
    try {
      const dbPassword = await runPairingHandshake({
        address: checked.address,
        port: checked.port,
        pin: checked.pin,
        clinicId: checked.clinicId,
        deviceId: getDeviceId(),
        deviceName: checked.deviceName,
        signal: abort.signal,
      });
      if (abort.signal.aborted) return;
      const result: JoinResult = {
        dbPassword,
        deviceUnlockSecret: mode === 'first-launch' ? unlock : '',
        clinicId: checked.clinicId,
        deviceName: checked.deviceName,
        hostIp: checked.address,
        hostPort: checked.port,
      };
      if (checked.hostDeviceId) result.hostDeviceId = checked.hostDeviceId;
      onJoinComplete(result);
    } catch (err) {
      if (isAbortError(err) || abort.signal.aborted) return;
      setFormError(isPairingFailure(err) ? PAIRING_ERRORS[err.type] : { field: 'general', key: 'errors.generic' });
    } finally {
      if (controller.current === abort) {
        controller.current = null;
        if (!removed.current) setBusy(false);
      }
    }
  };

  const cancel = () => {
    controller.current?.abort();
    controller.current = null;
    setBusy(false);
    setFormError(null);
  };

  const onLink = (text: string) => {
    setLink(text);
    const parsed = parsePairingLink(text);
    if (parsed.ip) setAddress(parsed.ip);
    if (parsed.port) setPort(toAsciiDigits(parsed.port));
    if (parsed.clinicId) setClinicId(parsed.clinicId);
    if (parsed.pin) setPin(toAsciiDigits(parsed.pin));
  };

  const errorOf = (field: FieldName) => (formError?.field === field ? t(formError.key) : null);
  // Without the address fields (found and idle views) their errors stand where the general one does.
  const generalError = (withAddressFields: boolean) =>
    formError && (formError.field === 'general' || (!withAddressFields && ['ip', 'port', 'clinicId'].includes(formError.field)))
      ? t(formError.key)
      : null;

  const pinField = (
    <Field label={t('pairing.join.pin')} error={errorOf('pin')} errorTestId="join-error-pin">
      <input
        className={`${INPUT_CLASS} text-center font-mono tracking-widest`}
        dir="ltr"
        inputMode="numeric"
        autoComplete="one-time-code"
        maxLength={6}
        placeholder={t('pairing.join.pinPlaceholder')}
        value={pin}
        onChange={(e) => setPin(toAsciiDigits(e.target.value).slice(0, 6))}
        data-testid="join-pin"
      />
    </Field>
  );

  const deviceFields = (
    <>
      <Field label={t('pairing.join.deviceName')}>
        <input
          className={INPUT_CLASS}
          autoComplete="off"
          value={deviceName}
          onChange={(e) => setDeviceName(e.target.value)}
          data-testid="join-device-name"
        />
      </Field>
      {mode === 'first-launch' ? (
        <Field
          label={t('pairing.join.deviceUnlock')}
          hint={t('pairing.join.deviceUnlockHint')}
          error={errorOf('unlock')}
          errorTestId="join-error-unlock"
        >
          <input
            type="password"
            className={INPUT_CLASS}
            autoComplete="new-password"
            minLength={MIN_PASSWORD_LENGTH}
            value={unlock}
            onChange={(e) => setUnlock(e.target.value)}
            data-testid="join-unlock"
          />
        </Field>
      ) : null}
    </>
  );

  const generalLine = (withAddressFields: boolean) => {
    const text = generalError(withAddressFields);
    return text ? (
      <p className="text-sm text-destructive" role="alert" data-testid="join-error-general">
        {text}
      </p>
    ) : null;
  };

  const hubForm = (hub: HubRecord) => (
    <form
      className="space-y-3"
      onSubmit={(e) => {
        e.preventDefault();
        void submit(hub);
      }}
    >
      {deviceFields}
      {pinField}
      {generalLine(false)}
      <Button type="submit" className="w-full" data-testid="join-submit">
        {t('pairing.joinCta')}
      </Button>
    </form>
  );

  let body: ReactNode;
  if (busy) {
    body = (
      <div className="space-y-4" data-testid="join-connecting">
        <div className="flex items-center gap-3" role="status">
          <Spinner className="size-5" />
          <span>{t('pairing.join.connecting')}</span>
        </div>
        <Button variant="outline" className="w-full" onClick={cancel} data-testid="join-cancel">
          {t('actions.cancel')}
        </Button>
      </div>
    );
  } else if (phase.kind === 'searching') {
    body = (
      <div className="flex items-center gap-3" role="status" data-testid="join-searching">
        <Spinner className="size-5" />
        <span>{t('discovery.status.searching')}</span>
      </div>
    );
  } else if (phase.kind === 'found') {
    const [before, after] = t('discovery.status.found').split('{{hostName}}');
    body = (
      <div className="space-y-4" data-testid="join-found">
        <div className="flex items-center gap-3" role="status">
          <Spinner className="size-5" />
          {phase.name ? (
            <span>
              {before}
              <MixedText text={phase.name} className="font-medium" />
              {after}
            </span>
          ) : (
            <span>{t('discovery.status.foundGeneric')}</span>
          )}
        </div>
        <HubCard hub={phase.hub} />
        {hubForm(phase.hub)}
      </div>
    );
  } else if (phase.kind === 'idle' && preselectedHub) {
    body = (
      <div className="space-y-4" data-testid="join-idle">
        <HubCard hub={preselectedHub} />
        {hubForm(preselectedHub)}
      </div>
    );
  } else {
    body = (
      <div className="space-y-4" data-testid="join-failed">
        <div className="flex flex-col items-center gap-2 text-center">
          <NoNetworkIcon className="size-8 text-muted-foreground" />
          <h2 className="font-semibold">{t('discovery.failure.heading')}</h2>
          <p className="text-sm text-muted-foreground">{t('discovery.failure.body')}</p>
        </div>
        <div className="flex flex-wrap justify-center gap-2">
          <Button variant="outline" size="sm" onClick={retrySearch} data-testid="join-retry">
            {t('discovery.failure.retryAction')}
          </Button>
          <Button variant="outline" size="sm" onClick={() => setPanel('why')} data-testid="join-why">
            {t('discovery.failure.whyAction')}
          </Button>
          <Button variant="outline" size="sm" onClick={() => setPanel('manual')} data-testid="join-manual">
            {t('discovery.failure.manualAction')}
          </Button>
        </div>
        {panel === 'why' ? <LanDiscoveryTest clinicId={mode === 'repair' ? getClinicId() : ''} /> : null}
        {panel === 'manual' ? (
          <form
            className="space-y-3"
            data-testid="join-manual-panel"
            onSubmit={(e) => {
              e.preventDefault();
              void submit(null);
            }}
          >
            <LtrField
              label={t('pairing.join.pasteLink')}
              hint={link ? t('pairing.join.orManual') : undefined}
              placeholder={SAMPLE_LINK}
              value={link}
              onChange={onLink}
              testId="join-link"
            />
            <LtrField
              label={t('pairing.join.ip')}
              error={errorOf('ip')}
              placeholder="192.168.1.x"
              value={address}
              onChange={setAddress}
              testId="join-ip"
            />
            <LtrField
              label={t('pairing.join.port')}
              error={errorOf('port')}
              numeric
              value={port}
              onChange={(v) => setPort(toAsciiDigits(v))}
              testId="join-port"
            />
            <LtrField
              label={t('pairing.join.clinicId')}
              error={errorOf('clinicId')}
              value={clinicId}
              onChange={setClinicId}
              testId="join-clinic-id"
            />
            {pinField}
            {deviceFields}
            {generalLine(true)}
            <Button type="submit" className="w-full" data-testid="join-manual-submit">
              {t('pairing.join.joinAction')}
            </Button>
          </form>
        ) : null}
      </div>
    );
  }

  return (
    <div data-testid="join-clinic-flow" data-mode={mode}>
      {body}
    </div>
  );
}

/** The first launch's join screen: the start-up card with its language toggle, no way back. */
export function JoinClinicScreen(props: Omit<JoinClinicFlowProps, 'mode'>) {
  const { t } = useTranslation();
  return (
    <BootCard withToggle testId="join-screen">
      <h1 className="mb-4 text-xl font-semibold">{t('pairing.join.title')}</h1>
      <JoinClinicFlow {...props} mode="first-launch" />
    </BootCard>
  );
}
