/**
 * Texts of the reception and doctor screens that tell what became of an action: a record deleted
 * or changed on another computer meanwhile, a cancelled appointment and its undo, the questions a
 * booking or a new patient asks before saving, the switch of staff member at a shared computer.
 */

export const ar = {
  errors: {
    recordGone: 'حُذف هذا السجل من جهاز آخر، ولم يُحفظ شيء.',
  },
  walkin: {
    changedElsewhere: 'تغيّرت حالة هذا المريض من جهاز آخر؛ لم يُطبَّق الإجراء.',
    addToQueue: 'إضافة إلى الدور',
    queueDay: 'يوم الدور',
  },
  appointment: {
    cancelled: 'أُلغي الموعد',
    undoCancel: 'تراجع',
  },
  session: {
    lock: 'قفل',
    lockNow: 'قفل الجهاز الآن ليدخل موظف آخر',
    orSignInAs: 'أو الدخول باسم موظف آخر:',
  },
  duplicate: {
    title: 'يبدو أن هذا المريض مسجَّل من قبل',
    body: 'الاسم واسم الأب وسنة الميلاد والهاتف مطابقة لهذا الملف. افتحه بدل إنشاء ملف ثانٍ للشخص نفسه.',
    openIt: 'افتح الملف',
    useIt: 'اختر هذا المريض',
    saveAnyway: 'احفظه على أي حال',
    back: 'العودة إلى النموذج',
  },
  unsaved: {
    title: 'إغلاق دون حفظ؟',
    body: 'ما كُتب في هذا النموذج لم يُحفظ بعد وسيضيع عند الإغلاق.',
    keep: 'متابعة الكتابة',
    discard: 'إغلاق دون حفظ',
  },
  visit: {
    noFollowUp: 'لا موعد مراجعة',
    clearFollowUp: 'إزالة موعد المراجعة',
    skip: 'تخطي تسجيل الزيارة',
  },
  backup: {
    schemaChange: 'من إصدار قاعدة البيانات {{from}} إلى {{to}}',
    defaultDestinationName: 'النسخ الاحتياطية المحلية',
  },
  booking: {
    hoursWarningTitle: 'خارج أوقات الطبيب',
    hoursWarningDesc: 'هذا الوقت ليس من أوقات عمل الطبيب المعتادة. هل تريد الحجز رغم ذلك؟',
    hoursBlocked: 'لا يمكن الحجز في هذا الوقت حسب إعدادات العيادة:',
    'hours.past': 'هذا الوقت قد مضى.',
    'hours.dayOff': 'الطبيب لا يعمل في هذا اليوم.',
    'hours.outsideSessions': 'هذا الوقت خارج فترات عمل الطبيب في ذلك اليوم.',
    occurrenceTotal_zero: 'لا مواعيد',
    occurrenceTotal_one: 'موعد واحد في المجموع، في {{date}}',
    occurrenceTotal_two: 'موعدان في المجموع، آخرهما في {{date}}',
    occurrenceTotal_few: '{{n}} مواعيد في المجموع، آخرها في {{date}}',
    occurrenceTotal_many: '{{n}} موعداً في المجموع، آخرها في {{date}}',
    occurrenceTotal_other: '{{n}} موعد في المجموع، آخرها في {{date}}',
  },
};

export const en = {
  errors: {
    recordGone: 'This record was deleted on another computer; nothing was saved.',
  },
  walkin: {
    changedElsewhere: "This walk-in's status was changed on another computer; the action was not applied.",
    addToQueue: 'Add to the queue',
    queueDay: 'Queue day',
  },
  appointment: {
    cancelled: 'Appointment cancelled',
    undoCancel: 'Undo',
  },
  session: {
    lock: 'Lock',
    lockNow: 'Lock this computer now so another staff member can sign in',
    orSignInAs: 'Or sign in as another staff member:',
  },
  duplicate: {
    title: 'This patient seems to be registered already',
    body: "The name, father's name, year of birth and phone match this file. Open it rather than create a second file for the same person.",
    openIt: 'Open the file',
    useIt: 'Choose this patient',
    saveAnyway: 'Save anyway',
    back: 'Back to the form',
  },
  unsaved: {
    title: 'Close without saving?',
    body: 'What was typed in this form is not saved yet and is lost when it closes.',
    keep: 'Keep editing',
    discard: 'Close without saving',
  },
  visit: {
    noFollowUp: 'No follow-up',
    clearFollowUp: 'Remove the follow-up date',
    skip: 'Skip the visit',
  },
  backup: {
    schemaChange: 'database version {{from}} to {{to}}',
    defaultDestinationName: 'Local backups',
  },
  booking: {
    hoursWarningTitle: "Outside the doctor's hours",
    hoursWarningDesc: "This time is not within the doctor's usual hours. Book anyway?",
    hoursBlocked: "The clinic's settings do not allow booking at this time:",
    'hours.past': 'This time has already passed.',
    'hours.dayOff': 'The doctor does not work on this day.',
    'hours.outsideSessions': "This time is outside the doctor's sessions that day.",
    occurrenceTotal_zero: 'No appointments',
    occurrenceTotal_one: '1 appointment in all, on {{date}}',
    occurrenceTotal_two: '{{n}} appointments in all, the last on {{date}}',
    occurrenceTotal_few: '{{n}} appointments in all, the last on {{date}}',
    occurrenceTotal_many: '{{n}} appointments in all, the last on {{date}}',
    occurrenceTotal_other: '{{n}} appointments in all, the last on {{date}}',
  },
};
