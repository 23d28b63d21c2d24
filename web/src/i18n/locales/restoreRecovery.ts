/**
 * Texts of restoring from a picked file: why a file cannot be restored (each reason its own
 * message), the password of a backup made elsewhere, the first-run road that brings a clinic back
 * on a new computer, and the safety snapshot and cancel of a restore.
 */

export const latinWords = ['Morvid', '.morvid'];

export const ar = {
  restoreFile: {
    empty: 'هذا الملف فارغ (0 بايت). ليس نسخة احتياطية — اختر ملف ‎.morvid‎ نفسه.',
    pickTitle: 'اختر ملف النسخة الاحتياطية',
    notBackup: 'هذا الملف ليس نسخة احتياطية من Morvid. اختر ملفاً ينتهي بـ ‎.morvid‎ كتبه البرنامج.',
    unsupportedVersion: 'كُتبت هذه النسخة الاحتياطية بإصدار أحدث من Morvid (الصيغة {{version}}). حدّث البرنامج ثم استعدها.',
    truncated: 'ملف النسخة الاحتياطية هذا ناقص: ينتهي قبل آخر سجلاته (الموجود منه نحو {{percent, percent}}). ربما انقطع أثناء نسخه. لم يتغير شيء — انسخه مرة أخرى أو اختر نسخة أخرى.',
    damaged: 'ملف النسخة الاحتياطية هذا تالف: تغيّر جزء منه بعد كتابته. لم يتغير شيء — اختر نسخة احتياطية أخرى.',
    unreadable: 'تعذّرت قراءة هذا الملف. تحقق من أنه ما زال في مكانه ثم أعد المحاولة.',
    needsPassword: 'لم تُكتب هذه النسخة بمفتاح هذا الحاسوب: أُنشئت على حاسوب آخر أو بكلمة مرور أخرى للعيادة. أدخل كلمة مرور العيادة التي أُنشئت بها.',
    wrongPassword: 'كلمة المرور هذه لا تفتح هذه النسخة الاحتياطية. أدخل كلمة مرور العيادة التي كانت مستخدمة عند إنشائها.',
    joinedDeviceBackup: 'أُنشئت هذه النسخة على حاسوب انضم إلى العيادة، ولا تُفتح إلا على حاسوب من العيادة نفسها: انضم إلى العيادة أولاً، ثم استعدها من الإعدادات.',
    otherClinic: 'هذه النسخة تخص عيادة أخرى ({{backupClinic}})، وهذا الحاسوب معدّ للعيادة {{thisClinic}}. استعادتها تجلب سجلات تلك العيادة إلى هنا.',
    passwordLabel: 'كلمة مرور العيادة التي أُنشئت بها النسخة',
    unlock: 'فتح النسخة الاحتياطية',
    checking: 'جارٍ فحص الملف…',
    cancelled: 'أُلغيت الاستعادة. لم يُكتب شيء — البيانات كما كانت.',
    cancelledPartly: 'أُلغيت الاستعادة بعد كتابة جزء منها. هذا الجهاز لا يشارك مع بقية الأجهزة حتى تكتمل استعادة — أعد الاستعادة، أو استعد نسخة الأمان.',
    snapshotting: 'جارٍ حفظ نسخة أمان من البيانات الحالية…',
    fullPasswordLabel: 'أدخل كلمة مرور العيادة لتأكيد الاستعادة الكاملة',
    waitingForMigration: 'جارٍ تجهيز البيانات أولاً ثم الاستعادة…',
  },
  restoreClinic: {
    forkCta: 'استعادة عيادة من ملف نسخة احتياطية',
    title: 'استعادة عيادة من نسخة احتياطية',
    description: 'إن تعطّل حاسوب العيادة فاختر إحدى نسخه الاحتياطية (ملف ‎.morvid‎)، وأدخل كلمة مرور العيادة التي أُنشئت بها. يصبح هذا الحاسوب تلك العيادة بكل سجلاتها.',
    pickFile: 'اختر ملف النسخة الاحتياطية',
    pickOther: 'اختر ملفاً آخر',
    passwordLabel: 'كلمة مرور العيادة',
    passwordHint: 'كلمة المرور التي كانت العيادة تستخدمها عند إنشاء هذه النسخة. ستفتح العيادة على هذا الحاسوب بها بعد الاستعادة.',
    restore: 'استعادة العيادة',
    back: 'رجوع',
    failed: 'تعذّرت استعادة العيادة. لم يُفقد شيء من النسخة الاحتياطية — أعد تشغيل البرنامج وأعد المحاولة.',
  },
  backupRetention: {
    label: 'مدة الاحتفاظ',
    days: 'يوماً',
    hint: 'تُحذف من هذا المجلد النسخ التي كتبها البرنامج إذا مضى عليها أكثر من هذه المدة (0 = لا تُحذف أبداً). الملفات الأخرى في المجلد لا تُمس.',
  },
};

export const en = {
  restoreFile: {
    empty: 'This file is empty (0 bytes). It is not a backup — pick the .morvid file itself.',
    pickTitle: 'Select Backup File',
    notBackup: 'This file is not a Morvid backup. Pick a file ending in .morvid that Morvid wrote.',
    unsupportedVersion: 'This backup was written by a newer version of Morvid (format {{version}}). Update Morvid, then restore it.',
    truncated: 'This backup file is incomplete: it ends before its last records (about {{percent, percent}} of it is there). It was probably cut off while being copied. Nothing was changed — copy it again or pick another backup.',
    damaged: 'This backup file is damaged: part of it changed after it was written. Nothing was changed — pick another backup.',
    unreadable: 'This file could not be read. Check that it is still there, then try again.',
    needsPassword: "This backup was not written with this computer's key: it was made on another computer or under another clinic password. Enter the clinic password it was made under.",
    wrongPassword: 'That password does not open this backup. Enter the clinic password that was in use when it was made.',
    joinedDeviceBackup: 'This backup was made on a computer that joined the clinic; it opens only on a computer of the same clinic. Join the clinic first, then restore it from Settings.',
    otherClinic: 'This backup belongs to another clinic ({{backupClinic}}); this computer is set up as clinic {{thisClinic}}. Restoring it brings that clinic’s records here.',
    passwordLabel: 'The clinic password the backup was made under',
    unlock: 'Open backup',
    checking: 'Checking the file…',
    cancelled: 'The restore was cancelled. Nothing was written — the data is as it was.',
    cancelledPartly: 'The restore was cancelled after part of it was written. This device does not share with the others until a restore finishes — restore again, or restore the safety backup.',
    snapshotting: 'Saving a safety backup of the current data…',
    fullPasswordLabel: 'Enter the clinic password to confirm the full restore',
    waitingForMigration: 'Preparing the data first, then restoring…',
  },
  restoreClinic: {
    forkCta: 'Restore a clinic from a backup file',
    title: 'Restore a clinic from a backup',
    description: "If the clinic's computer is gone, pick one of its backups (a .morvid file) and enter the clinic password it was made under. This computer becomes that clinic, with all its records.",
    pickFile: 'Choose the backup file',
    pickOther: 'Choose another file',
    passwordLabel: 'Clinic password',
    passwordHint: 'The password the clinic used when this backup was made. The clinic opens with it on this computer after the restore.',
    restore: 'Restore the clinic',
    back: 'Back',
    failed: 'The clinic could not be restored. Nothing in the backup is lost — restart the program and try again.',
  },
  backupRetention: {
    label: 'Keep backups for',
    days: 'days',
    hint: 'Backups this program wrote to this folder are deleted once they are older than this (0 = never). Other files in the folder are never touched.',
  },
};
