/** Texts of the update banner. */

export const latinWords = ['Morvid'];

export const ar = {
  update: {
    available: 'يتوفر إصدار جديد ({{version}})',
    download: 'تنزيل وتثبيت',
    downloading: 'جارٍ التنزيل... {{percent, percent}}',
    restart: 'أعد التشغيل للتحديث',
    backupChecking: 'جارٍ التحقق من حالة النسخ الاحتياطي...',
    backupRunning: 'جارٍ إنشاء نسخة احتياطية للأمان...',
    backupFailed: 'فشل النسخ الاحتياطي. اختر مجلداً آخر أو ألغِ التحديث.',
    forceBackup: 'نسخ احتياطي الآن',
    tryDifferentFolder: 'جرّب مجلداً آخر',
    cancelUpdate: 'إلغاء التحديث',
    installing: 'جارٍ تثبيت التحديث... سيُعاد تشغيل Morvid',
    dismiss: 'لاحقاً',
  },
};

export const en = {
  update: {
    available: 'A new version ({{version}}) is available',
    download: 'Download & Install',
    downloading: 'Downloading... {{percent, percent}}',
    restart: 'Restart to Update',
    backupChecking: 'Checking backup status...',
    backupRunning: 'Creating safety backup...',
    backupFailed: 'Backup failed. Choose a different folder or cancel.',
    forceBackup: 'Force backup now',
    tryDifferentFolder: 'Try Different Folder',
    cancelUpdate: 'Cancel Update',
    installing: 'Installing update... Morvid will restart',
    dismiss: 'Later',
  },
};
