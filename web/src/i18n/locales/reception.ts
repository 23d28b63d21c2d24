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
};

export const en = {
  errors: {
    recordGone: 'This record was deleted on another computer; nothing was saved.',
  },
  walkin: {
    changedElsewhere: "This walk-in's status was changed on another computer; the action was not applied.",
  },
};
