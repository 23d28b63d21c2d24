// @vitest-environment jsdom
// Staff PINs against python3-bcrypt, the permission matrix, set-up mode, the last administrator,
// and the lock screen's PIN attempts with their "login_fail" rows and back-off.
import { spawnSync } from 'node:child_process';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase, StaffDoc } from '../../src/db';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId } from '../../src/db/audit';
import { FIRST_WAIT_MS, INITIAL_BACKOFF, recordPinFailure, type PinBackoffState } from '../../src/lib/session/pinBackoff';
import { attemptPinUnlock } from '../../src/lib/session/pinUnlock';
import { hashPin, isValidPin, verifyPin } from '../../src/lib/staff/pin';
import { hasPermission, PERMISSIONS, ROLE_PERMISSIONS } from '../../src/lib/staff/permissions';
import { deleteStaff, LAST_ADMIN_ERROR, PIN_REQUIRED_ERROR, saveStaff } from '../../src/lib/staff/staffOps';
import { isBootstrapMode } from '../../src/lib/staff/useCurrentStaff';
import { PASSWORD, memoryStorage } from '../db/helpers';

function pythonBcryptCheck(pin: string, hash: string): boolean {
  const code = 'import bcrypt,sys\npin,h=sys.stdin.read().split("\\n")[:2]\nprint(bcrypt.checkpw(pin.encode(),h.encode()))';
  const run = spawnSync('/usr/bin/python3', ['-c', code], { input: `${pin}\n${hash}\n`, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
  return run.stdout.trim() === 'True';
}

function pythonBcryptHash(pin: string): string {
  const code = 'import bcrypt,sys\nprint(bcrypt.hashpw(sys.stdin.read().strip().encode(), bcrypt.gensalt(10)).decode())';
  return spawnSync('/usr/bin/python3', ['-c', code], { input: pin, encoding: 'utf8' }).stdout.trim();
}

describe('PIN hashes', { timeout: 30_000 }, () => {
  it('are "$2b$10$" hashes that python3-bcrypt verifies, and ours verify its hashes', async () => {
    const hash = await hashPin('4821');
    expect(hash).toMatch(/^\$2b\$10\$.{53}$/);
    expect(pythonBcryptCheck('4821', hash)).toBe(true);
    expect(pythonBcryptCheck('4822', hash)).toBe(false);
    expect(await verifyPin('4821', pythonBcryptHash('4821'))).toBe(true);
  });

  it('store the ASCII digits of a PIN typed in Arabic-Indic digits; either form unlocks', async () => {
    const hash = await hashPin('٤٨٢١');
    expect(pythonBcryptCheck('4821', hash)).toBe(true);
    expect(await verifyPin('٤٨٢١', await hashPin('4821'))).toBe(true);
  });

  it.each([
    ['123', false],
    ['1234', true],
    ['123456', true],
    ['1234567', false],
    ['12a4', false],
    ['١٢٣٤٥', true],
  ])('PIN %j valid: %s', (pin, ok) => {
    expect(isValidPin(pin)).toBe(ok);
  });
});

describe('ROLE_PERMISSIONS', { timeout: 30_000 }, () => {
  // permission: receptionist, doctor, admin
  const MATRIX: Record<string, [boolean, boolean, boolean]> = {
    'patients.view': [true, true, true],
    'patients.create': [true, true, true],
    'patients.edit': [true, true, true],
    'patients.delete': [false, false, true],
    'visits.view': [true, true, true],
    'visits.create': [false, true, true],
    'visits.editMedical': [false, true, true],
    'visits.delete': [false, true, true],
    'appointments.view': [true, true, true],
    'appointments.create': [true, true, true],
    'appointments.edit': [true, true, true],
    'appointments.delete': [true, false, true],
    'staff.view': [false, false, true],
    'staff.manage': [false, false, true],
    'settings.view': [true, true, true],
    'settings.edit': [false, false, true],
  };

  it('is exactly the table, and an unknown role has nothing', () => {
    expect(Object.keys(MATRIX).sort()).toEqual([...PERMISSIONS].sort());
    for (const permission of PERMISSIONS) {
      const row = (['receptionist', 'doctor', 'admin'] as const).map((role) => hasPermission(role, permission));
      expect(row, permission).toEqual(MATRIX[permission]);
      expect(hasPermission('janitor', permission)).toBe(false);
      expect(hasPermission('__proto__', permission)).toBe(false);
    }
    expect(ROLE_PERMISSIONS.admin.size).toBe(16);
  });

  it('set-up mode needs no user, no administrator, and a device that did not join', () => {
    const admin = { id: 'a' } as StaffDoc;
    expect(isBootstrapMode(null, 0, false)).toBe(true);
    expect(isBootstrapMode(null, 0, true)).toBe(false);
    expect(isBootstrapMode(null, 2, false)).toBe(false);
    expect(isBootstrapMode(null, null, false)).toBe(false);
    expect(isBootstrapMode(admin, 0, false)).toBe(false);
  });
});

describe('staff records and the lock screen', { timeout: 30_000 }, () => {
  let db: ClinicDatabase;
  let seq = 0;

  beforeEach(async () => {
    db = await createClinicDatabase(PASSWORD, { name: `staff${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
    await ensureAuditClientId(db);
    attachAuditMiddleware(db);
    localStorage.clear();
  });

  afterEach(async () => {
    await db.close();
  });

  async function addMember(role: 'admin' | 'doctor' | 'receptionist', pin: string, isBootstrap = false): Promise<StaffDoc> {
    const id = await saveStaff(db, { name: `Member ${role}`, phone: '', role, pinHash: await hashPin(pin), isActive: true }, { isBootstrap });
    return (await db.staff.findOne(id).exec())!.toJSON() as StaffDoc;
  }

  it('the first administrator made in set-up mode is signed in; the last one cannot be removed or demoted', async () => {
    const admin = await addMember('admin', '1111', true);
    expect(localStorage.getItem('morvid_current_user_id')).toBe(admin.id);
    await expect(deleteStaff(db, admin.id)).rejects.toThrow(LAST_ADMIN_ERROR);
    await expect(
      saveStaff(db, { name: admin.name, phone: '', role: 'doctor', pinHash: admin.pinHash, isActive: true }, { editingId: admin.id, isBootstrap: false }),
    ).rejects.toThrow(LAST_ADMIN_ERROR);
    const second = await addMember('admin', '2222');
    expect(localStorage.getItem('morvid_current_user_id')).toBe(admin.id);
    await deleteStaff(db, admin.id);
    expect(await db.staff.findOne(admin.id).exec()).toBeNull();
    expect((await db.staff.findOne(second.id).exec())?.role).toBe('admin');
  });

  it('an edit without a new PIN keeps the PIN; a new PIN replaces it; a new member needs one', async () => {
    const member = await addMember('doctor', '4821');
    const edit = (pinHash?: string) =>
      saveStaff(db, { name: 'Renamed', phone: '0999', role: 'receptionist', pinHash, isActive: true }, { editingId: member.id, isBootstrap: false });
    await edit(undefined);
    let stored = (await db.staff.findOne(member.id).exec())!.toJSON() as StaffDoc;
    expect({ name: stored.name, role: stored.role, pinHash: stored.pinHash }).toEqual({ name: 'Renamed', role: 'receptionist', pinHash: member.pinHash });
    expect(await verifyPin('4821', stored.pinHash)).toBe(true);
    await edit(await hashPin('7777'));
    stored = (await db.staff.findOne(member.id).exec())!.toJSON() as StaffDoc;
    expect(await verifyPin('7777', stored.pinHash)).toBe(true);
    expect(await verifyPin('4821', stored.pinHash)).toBe(false);
    await expect(saveStaff(db, { name: 'New', phone: '', role: 'doctor', isActive: true }, { isBootstrap: false })).rejects.toThrow(
      PIN_REQUIRED_ERROR,
    );
  });

  it('three wrong PINs write three "login_fail" rows; the fourth, in Arabic-Indic digits, unlocks', async () => {
    const member = await addMember('doctor', '4821');
    let backoff: PinBackoffState = INITIAL_BACKOFF;
    for (const wrong of ['0000', '1111', '2222']) {
      const result = await attemptPinUnlock(db, member, wrong, backoff, 1_000);
      expect(result.outcome).toBe('wrong');
      backoff = result.backoff;
    }
    const result = await attemptPinUnlock(db, member, '٤٨٢١', backoff, 1_000);
    expect(result.outcome).toBe('unlocked');
    const rows = (await db.sessionEvents.find().exec()).map((d) => d.toJSON());
    expect(rows.filter((r) => r.eventType === 'login_fail').map((r) => r.staffId)).toEqual([member.id, member.id, member.id]);
    expect(rows.filter((r) => r.eventType === 'unlock')).toHaveLength(1);
    expect(rows.every((r) => /^[0-9a-f]{16}$/.test(r.id) && r.clinicId === member.clinicId)).toBe(true);
  });

  it('after five failures each attempt waits 30 s, doubling; after ten only the password opens', async () => {
    const member = await addMember('receptionist', '4821');
    let backoff: PinBackoffState = INITIAL_BACKOFF;
    let now = 0;
    const waits: number[] = [];
    for (let i = 0; i < 10; i += 1) {
      const result = await attemptPinUnlock(db, member, '9999', backoff, now);
      expect(result.outcome === 'wrong' || result.outcome === 'locked-out').toBe(true);
      backoff = result.backoff;
      waits.push(backoff.nextAttemptAt - now);
      if (i === 6) {
        const early = await attemptPinUnlock(db, member, '4821', backoff, now + 1_000);
        expect(early.outcome).toBe('wait');
      }
      now = backoff.nextAttemptAt;
    }
    expect(waits).toEqual([0, 0, 0, 0, 0, 30_000, 60_000, 120_000, 240_000, 480_000]);
    expect((await attemptPinUnlock(db, member, '4821', backoff, now + 10 ** 9)).outcome).toBe('locked-out');
    expect(recordPinFailure(INITIAL_BACKOFF, 5).nextAttemptAt).toBe(5);
    expect(FIRST_WAIT_MS).toBe(30_000);
    const fails = (await db.sessionEvents.find().exec()).filter((d) => d.eventType === 'login_fail');
    expect(fails).toHaveLength(10);
  });
});
