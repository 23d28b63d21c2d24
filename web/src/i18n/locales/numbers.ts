/**
 * Units and counted texts of the screens' numbers: sizes, and every text whose noun agrees with
 * its count. Arabic has six forms (no count, one, two, three to ten, eleven to ninety-nine, a
 * hundred and the like); English uses two, with a text of its own for none where it reads better.
 */

/** Key names in the toasts' region label (its shortcut, Alt+T). */
export const latinWords = ['alt', 'T'];

/** Texts that show a digit system or an identifier on purpose: their digits stay as written. */
export const verbatimDigitKeys = [
  'settings.display.numberFormat.western',
  'settings.display.numberFormat.arabic',
  'syncHub.portPlaceholder',
  'pairing.join.pinPlaceholder',
];

type Forms = readonly [zero: string, one: string, two: string, few: string, many: string, other: string];

/** The six plural keys of `key` from its forms in order (zero, one, two, few, many, other). */
function plural(key: string, forms: Forms): Record<string, string> {
  const [zero, one, two, few, many, other] = forms;
  return { [`${key}_zero`]: zero, [`${key}_one`]: one, [`${key}_two`]: two, [`${key}_few`]: few, [`${key}_many`]: many, [`${key}_other`]: other };
}

/** English: none, one, and the rest. */
function english(key: string, zero: string, one: string, other: string): Record<string, string> {
  return plural(key, [zero, one, other, other, other, other]);
}

/** Arabic forms of a counted noun phrase inside a sentence: "before {{count}} <noun>". */
function arabic(key: string, make: (counted: string) => string, nouns: { zero: string; one: string; two: string; few: string; many: string; other: string }): Record<string, string> {
  return plural(key, [make(nouns.zero), make(nouns.one), make(nouns.two), make(nouns.few), make(nouns.many), make(nouns.other)]);
}

const RECORDS = { zero: 'لا سجلات', one: 'سجل واحد', two: 'سجلان', few: '{{count}} سجلات', many: '{{count}} سجلًا', other: '{{count}} سجل' };
const SECONDS = { zero: '{{count}} ثانية', one: 'ثانية واحدة', two: 'ثانيتين', few: '{{count}} ثوانٍ', many: '{{count}} ثانية', other: '{{count}} ثانية' };
const MINUTES = { zero: '{{count}} دقيقة', one: 'دقيقة واحدة', two: 'دقيقتين', few: '{{count}} دقائق', many: '{{count}} دقيقة', other: '{{count}} دقيقة' };
const same = (text: string) => text;
const RANGE_MINUTES = { zero: 'دقيقة', one: 'دقيقة', two: 'دقيقة', few: 'دقائق', many: 'دقيقة', other: 'دقيقة' };

export const ar = {
  'units.gigabytes': 'غيغابايت',
  'migration.rawError': 'نص الخطأ:',
  'notifications.region': 'الإشعارات',
  'errorLog.level.error': 'خطأ',
  'errorLog.level.warn': 'تحذير',
  'errorLog.level.info': 'معلومة',
  // The noun after a count shown on its own (the dashboard's free slots of a doctor).
  ...plural('dashboard.slotsFree', ['موعد متاح', 'موعد متاح', 'موعد متاح', 'مواعيد متاحة', 'موعدًا متاحًا', 'موعد متاح']),
  // Counted nouns for texts that hold two counts ("{{patients}} and {{visits}}").
  ...arabic('counts.patients', same, { zero: '{{count}} مريض', one: 'مريض واحد', two: 'مريضان', few: '{{count}} مرضى', many: '{{count}} مريضًا', other: '{{count}} مريض' }),
  ...arabic('counts.visits', same, { zero: '{{count}} زيارة', one: 'زيارة واحدة', two: 'زيارتان', few: '{{count}} زيارات', many: '{{count}} زيارة', other: '{{count}} زيارة' }),
  ...arabic('counts.newPatients', same, { zero: '{{count}} مريض جديد', one: 'مريض جديد واحد', two: 'مريضان جديدان', few: '{{count}} مرضى جدد', many: '{{count}} مريضًا جديدًا', other: '{{count}} مريض جديد' }),

  ...arabic('import.tableSelection.rowCount', same, RECORDS),
  ...arabic('import.mapping.rowCount', same, RECORDS),
  ...arabic('import.validation.rows', same, RECORDS),
  ...plural('import.transforms.dismissedCount', ['لا شيء متجاهل', 'واحد متجاهل', 'اثنان متجاهلان', '{{count}} متجاهلة', '{{count}} متجاهلًا', '{{count}} متجاهل']),
  // A range of minutes agrees with its upper end ("٣–٥ دقائق", "١٠–١٥ دقيقة").
  ...arabic('migration.preflight.etaRange', (unit) => `قرابة {{low}}–{{high}} ${unit} · حسب سرعة هذا الجهاز`, RANGE_MINUTES),
  ...arabic('migration.preflight.safeguard.timeEstimate', (unit) => `قرابة {{low}}–{{high}} ${unit}`, RANGE_MINUTES),
  ...plural('diagnostic.restoreStaffWarning', [
    'هذا الملف غير مشفّر ولا يحوي حسابات موظفين.',
    'هذا الملف غير مشفّر ويحوي حساب موظف واحد. سيُكتب هذا الحساب على هذا الجهاز.',
    'هذا الملف غير مشفّر ويحوي حسابَي موظفَين. سيُكتب هذان الحسابان على هذا الجهاز.',
    'هذا الملف غير مشفّر ويحوي {{count}} حسابات موظفين. ستُكتب هذه الحسابات على هذا الجهاز.',
    'هذا الملف غير مشفّر ويحوي {{count}} حسابًا للموظفين. ستُكتب هذه الحسابات على هذا الجهاز.',
    'هذا الملف غير مشفّر ويحوي {{count}} حساب موظف. ستُكتب هذه الحسابات على هذا الجهاز.',
  ]),
  ...arabic('db.passwordWait', (n) => `محاولات خاطئة كثيرة. انتظر ${n} قبل المحاولة التالية.`, SECONDS),
  ...arabic('staff.pinWait', (n) => `محاولات كثيرة خاطئة. انتظر ${n} قبل المحاولة التالية.`, SECONDS),
  ...arabic('pairing.approve.countdownCaption', (n) => `سيُرفض الطلب تلقائيًا خلال ${n}`, SECONDS),
  ...arabic('qrPairing.pinRotates', (n) => `يتجدّد الرمز تلقائيًا كل ${n}`, MINUTES),
  ...plural('patient.ageYears', ['أقل من سنة', 'سنة واحدة', 'سنتان', '{{count}} سنوات', '{{count}} سنة', '{{count}} سنة']),
  ...plural('backup.restoreSyncing', [
    'لم يُحفظ أي سجل على هذا الجهاز.',
    'حُفظ سجل واحد على هذا الجهاز — جارٍ إيصاله الآن إلى بقية أجهزة العيادة.',
    'حُفظ سجلان على هذا الجهاز — جارٍ إيصالهما الآن إلى بقية أجهزة العيادة.',
    'حُفظت {{count}} سجلات على هذا الجهاز — جارٍ إيصالها الآن إلى بقية أجهزة العيادة.',
    'حُفظ {{count}} سجلًا على هذا الجهاز — جارٍ إيصالها الآن إلى بقية أجهزة العيادة.',
    'حُفظ {{count}} سجل على هذا الجهاز — جارٍ إيصالها الآن إلى بقية أجهزة العيادة.',
  ]),
  ...plural('backup.restoreRevertedLine', [
    'لم يُحذف أي سجل مستعاد أثناء مزامنة هذه الاستعادة.',
    'سجل واحد لم يبقَ محفوظًا لأن جهازًا آخر في العيادة حذفه أثناء مزامنة هذه الاستعادة.',
    'سجلان لم يبقيا محفوظين لأن جهازًا آخر في العيادة حذفهما أثناء مزامنة هذه الاستعادة.',
    '{{count}} سجلات لم تبقَ محفوظة لأن جهازًا آخر في العيادة حذفها أثناء مزامنة هذه الاستعادة.',
    '{{count}} سجلًا لم تبقَ محفوظة لأن جهازًا آخر في العيادة حذفها أثناء مزامنة هذه الاستعادة.',
    '{{count}} سجل لم تبقَ محفوظة لأن جهازًا آخر في العيادة حذفها أثناء مزامنة هذه الاستعادة.',
  ]),
  ...arabic('backup.restoreFailedLine', (n) => `تعذّرت استعادة ${n}.`, RECORDS),
  ...plural('backup.restoreSupersededWarning', [
    'طُبّقت كل السجلات.',
    'لم يُطبَّق سجل واحد لأن جهازًا آخر في العيادة يحمل نسخة أحدث منه.',
    'لم يُطبَّق سجلان لأن جهازًا آخر في العيادة يحمل نسخة أحدث منهما.',
    'لم تُطبَّق {{count}} سجلات لأن جهازًا آخر في العيادة يحمل نسخة أحدث منها.',
    'لم يُطبَّق {{count}} سجلًا لأن جهازًا آخر في العيادة يحمل نسخة أحدث منها.',
    'لم يُطبَّق {{count}} سجل لأن جهازًا آخر في العيادة يحمل نسخة أحدث منها.',
  ]),
  ...arabic('backup.restorePartialFailure', (n) => `انتهت الاستعادة مع أخطاء. تعذّر حفظ ${n}. لم يُحذف شيء — أعد المحاولة، أو استخدم نسخة احتياطية أخرى.`, RECORDS),
  ...plural('backup.partialFanOut', [
    'لم تُحفظ في أي مجلد. تعذّر الحفظ في: {{failed}}',
    'حُفظت في {{saved}} من أصل مجلد واحد. تعذّر الحفظ في: {{failed}}',
    'حُفظت في {{saved}} من أصل مجلدين. تعذّر الحفظ في: {{failed}}',
    'حُفظت في {{saved}} من أصل {{count}} مجلدات. تعذّر الحفظ في: {{failed}}',
    'حُفظت في {{saved}} من أصل {{count}} مجلدًا. تعذّر الحفظ في: {{failed}}',
    'حُفظت في {{saved}} من أصل {{count}} مجلد. تعذّر الحفظ في: {{failed}}',
  ]),
};

export const en = {
  'units.gigabytes': 'GB',
  'migration.rawError': 'Error text:',
  'notifications.region': 'Notifications',
  'errorLog.level.error': 'Error',
  'errorLog.level.warn': 'Warning',
  'errorLog.level.info': 'Info',
  ...english('dashboard.slotsFree', 'free', 'free', 'free'),
  ...english('counts.patients', '{{count}} patients', '{{count}} patient', '{{count}} patients'),
  ...english('counts.visits', '{{count}} visits', '{{count}} visit', '{{count}} visits'),
  ...english('counts.newPatients', '{{count}} new patients', '{{count}} new patient', '{{count}} new patients'),

  ...english('import.tableSelection.rowCount', 'No rows', '{{count}} row', '{{count}} rows'),
  ...english('import.mapping.rowCount', 'No rows', '{{count}} row', '{{count}} rows'),
  ...english('import.validation.rows', 'No rows', '{{count}} row', '{{count}} rows'),
  ...english('import.transforms.dismissedCount', 'None dismissed', '{{count}} dismissed', '{{count}} dismissed'),
  ...english('migration.preflight.etaRange', 'About {{low}}–{{high}} minutes · depends on this device', 'About {{low}}–{{high}} minute · depends on this device', 'About {{low}}–{{high}} minutes · depends on this device'),
  ...english('migration.preflight.safeguard.timeEstimate', 'About {{low}}–{{high}} minutes', 'About {{low}}–{{high}} minute', 'About {{low}}–{{high}} minutes'),
  ...english(
    'diagnostic.restoreStaffWarning',
    'This file is not encrypted and holds no staff accounts.',
    'This file is not encrypted and holds {{count}} staff account. It will be written on this device.',
    'This file is not encrypted and holds {{count}} staff accounts. They will be written on this device.',
  ),
  ...english(
    'db.passwordWait',
    'Too many wrong passwords. Try again now.',
    'Too many wrong passwords. Wait {{count}} second before the next attempt.',
    'Too many wrong passwords. Wait {{count}} seconds before the next attempt.',
  ),
  ...english(
    'staff.pinWait',
    'Too many wrong attempts. Try again now.',
    'Too many wrong attempts. Wait {{count}} second before the next one.',
    'Too many wrong attempts. Wait {{count}} seconds before the next one.',
  ),
  ...english('pairing.approve.countdownCaption', 'Auto-denied now', 'Auto-denied in {{count}} second', 'Auto-denied in {{count}} seconds'),
  ...english('qrPairing.pinRotates', 'The code refreshes automatically', 'The code refreshes automatically every minute', 'The code refreshes automatically every {{count}} minutes'),
  ...english('patient.ageYears', 'Under a year', '{{count}} year', '{{count}} years'),
  ...english(
    'backup.restoreSyncing',
    'No records were saved on this device.',
    "{{count}} record saved on this device — now reaching the rest of the clinic's devices.",
    "{{count}} records saved on this device — now reaching the rest of the clinic's devices.",
  ),
  ...english(
    'backup.restoreRevertedLine',
    'No restored record was deleted while this restore was syncing.',
    '{{count}} record did not remain saved because another device in the clinic deleted it while this restore was syncing.',
    '{{count}} records did not remain saved because another device in the clinic deleted them while this restore was syncing.',
  ),
  ...english('backup.restoreFailedLine', 'Every record was restored.', '{{count}} record could not be restored.', '{{count}} records could not be restored.'),
  ...english(
    'backup.restoreSupersededWarning',
    'Every record was applied.',
    '{{count}} record was not applied because another device in the clinic holds a newer version of it.',
    '{{count}} records were not applied because another device in the clinic holds a newer version of them.',
  ),
  ...english(
    'backup.restorePartialFailure',
    'Restore finished with errors. Nothing was deleted — try again, or use a different backup.',
    'Restore finished with errors. {{count}} record could not be saved. Nothing was deleted — try again, or use a different backup.',
    'Restore finished with errors. {{count}} records could not be saved. Nothing was deleted — try again, or use a different backup.',
  ),
  ...english('backup.partialFanOut', 'Saved to no folder. Failed: {{failed}}', 'Saved to {{saved}} of {{count}} folder. Failed: {{failed}}', 'Saved to {{saved}} of {{count}} folders. Failed: {{failed}}'),
};
