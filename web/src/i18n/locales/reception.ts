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
  },
  booking: {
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
  },
  booking: {
    occurrenceTotal_zero: 'No appointments',
    occurrenceTotal_one: '1 appointment in all, on {{date}}',
    occurrenceTotal_two: '{{n}} appointments in all, the last on {{date}}',
    occurrenceTotal_few: '{{n}} appointments in all, the last on {{date}}',
    occurrenceTotal_many: '{{n}} appointments in all, the last on {{date}}',
    occurrenceTotal_other: '{{n}} appointments in all, the last on {{date}}',
  },
};
