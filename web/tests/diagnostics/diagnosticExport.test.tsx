// @vitest-environment jsdom
// The diagnostic screen's export in the desktop program: after the clinic
// password, the encrypted export goes through the shell's save dialog and is written as a streamed
// version 2 file that opens with the session's key (and on another computer with the clinic
// password); a dismissed save dialog writes nothing and reports no failure; the screen's restore
// brings that file's records back into an emptied database; the plain export goes to the picked
// .json file.
import 'fake-indexeddb/auto';
import '../restore/memoryLocalStorage';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { DatabaseDiagnosticScreen } from '../../src/components/recovery/DatabaseDiagnosticScreen';
import { i18n, initI18n } from '../../src/i18n';
import { parseBackupFile } from '../../src/lib/backup/reader';
import { clearBootstrapRecord, mergeBootstrapRecord } from '../../src/lib/keys/bootstrapStore';
import { deriveDbPassword, sha256Hex } from '../../src/lib/keys/keyMaterial';
import { sessionDbPassword } from '../../src/lib/keys/resolve';
import { writeDocumentsAtStorage } from '../../src/db/storageWrite';
import { samplePatient } from '../db/helpers';
import { installNodeShell, type NodeShell } from '../backup/nodeShell';
import { openRestoreDb } from '../restore/restoreDb';

const CLINIC_PASSWORD = 'clinic-pass-2024';
const SALT = '00112233445566778899aabbccddeeff';

let shell: NodeShell;
let db: ClinicDatabase;
let dbPassword: string;

beforeAll(async () => {
  localStorage.setItem('morvid-language', 'en');
  await initI18n();
});

beforeEach(async () => {
  shell = installNodeShell();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  dbPassword = await deriveDbPassword(CLINIC_PASSWORD, SALT);
  await clearBootstrapRecord();
  await mergeBootstrapRecord({ isSetUp: true, salt: SALT, kdVersion: 1, keyHash: await sha256Hex(dbPassword) });
  sessionDbPassword.next(dbPassword);
  db = await openRestoreDb('diag');
  await writeDocumentsAtStorage(db.patients, [samplePatient('p1'), samplePatient('p2')] as never, { context: 'test-seed', storedVersion: 'replace' });
});

afterEach(async () => {
  cleanup();
  await db.close();
  sessionDbPassword.next(null);
  shell.dispose();
  vi.restoreAllMocks();
});

async function exportWith(button: 'diagnostic-export' | 'diagnostic-export-plain') {
  render(<DatabaseDiagnosticScreen db={db} error={new Error('smoke failed')} queryName="patients" />);
  fireEvent.click(screen.getByTestId(button));
  fireEvent.change(screen.getByTestId('diagnostic-password-input'), { target: { value: CLINIC_PASSWORD } });
  fireEvent.click(screen.getByTestId('diagnostic-password-submit'));
}

describe('the diagnostic export in the desktop program', () => {
  it('writes a version 2 file to the path picked in the save dialog', async () => {
    const target = join(shell.documents, 'export.morvid');
    shell.picked = target;
    await exportWith('diagnostic-export');
    await waitFor(() => expect(screen.getByTestId('diagnostic-export').textContent).toBe(i18n.t('diagnostic.exportDone')), { timeout: 10_000 });
    expect(shell.calls).toContain('plugin:dialog|save');
    const bytes = new Uint8Array(readFileSync(target));
    expect(new TextDecoder().decode(bytes.slice(0, 4))).toBe('MRVD');
    expect(bytes[4]).toBe(2); // version 2: the streamed format
    const parsed = await parseBackupFile(bytes, dbPassword);
    expect(parsed?.data.patients.map((p) => p.id).sort()).toEqual(['p1', 'p2']);
    expect(readdirSync(shell.documents).filter((n) => n.endsWith('.tmp'))).toEqual([]);
  });

  it('writes nothing and reports no failure when the save dialog is dismissed', async () => {
    shell.picked = null;
    await exportWith('diagnostic-export');
    await waitFor(() => expect(shell.calls).toContain('plugin:dialog|save'), { timeout: 10_000 });
    await waitFor(() => expect((screen.getByTestId('diagnostic-export') as HTMLButtonElement).disabled).toBe(false), { timeout: 10_000 });
    expect(screen.getByTestId('diagnostic-export').textContent).toBe(i18n.t('diagnostic.exportEncrypted'));
    expect(screen.queryByText(i18n.t('diagnostic.exportFailed'))).toBeNull();
    expect(readdirSync(shell.documents)).toEqual([]);
  });

  it('restores the file its export wrote, after the clinic password', async () => {
    const target = join(shell.documents, 'export.morvid');
    shell.picked = target;
    await exportWith('diagnostic-export');
    await waitFor(() => expect(screen.getByTestId('diagnostic-export').textContent).toBe(i18n.t('diagnostic.exportDone')), { timeout: 10_000 });
    // The database started again empty (the screen's "delete and start again"): the export brings the records back.
    cleanup();
    await db.close();
    db = await openRestoreDb('diag-empty');
    render(<DatabaseDiagnosticScreen db={db} error={new Error('smoke failed')} queryName="patients" />);
    vi.spyOn(console, 'error').mockImplementation(() => {}); // jsdom has no page reload
    fireEvent.click(screen.getByTestId('diagnostic-restore'));
    fireEvent.change(screen.getByTestId('diagnostic-password-input'), { target: { value: CLINIC_PASSWORD } });
    fireEvent.click(screen.getByTestId('diagnostic-password-submit'));
    const input = screen.getByTestId('diagnostic-restore-file') as HTMLInputElement;
    const bytes = readFileSync(target);
    // jsdom's File has no arrayBuffer(); the browser's does.
    const file = Object.assign(new File([bytes], 'export.morvid'), { arrayBuffer: async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) });
    fireEvent.change(input, { target: { files: [file] } });
    await waitFor(async () => expect((await db.patients.find().exec()).map((d) => d.id).sort()).toEqual(['p1', 'p2']), { timeout: 10_000 });
    expect(screen.queryByText(i18n.t('diagnostic.restoreFailed'))).toBeNull();
  });

  it('writes the plain export to the picked .json file', async () => {
    const target = join(shell.documents, 'export.json');
    shell.picked = target;
    await exportWith('diagnostic-export-plain');
    await waitFor(() => expect(existsSync(target)).toBe(true), { timeout: 10_000 });
    await waitFor(() => expect(screen.getByTestId('diagnostic-export').textContent).toBe(i18n.t('diagnostic.exportDone')));
    const json = JSON.parse(readFileSync(target, 'utf8'));
    expect(json.data.patients.map((p: { id: string }) => p.id).sort()).toEqual(['p1', 'p2']);
  });
});
