// Texts of LAN sync: the conflict review queue and its drift confirmation.

export const ar = {
  conflictQueue: {
    title: 'مراجعة التعارضات',
    description: 'سجلات فيها تغييرات متعارضة تحتاج إلى حلّ يدوي',
    recordType: 'نوع السجل',
    fieldName: 'الحقل',
    deviceValue: 'قيمة هذا الجهاز',
    hubValue: 'قيمة الجهاز المضيف',
    pickDevice: 'الإبقاء على قيمة الجهاز',
    pickHub: 'الإبقاء على قيمة المضيف',
    resolved: 'تم حلّ التعارض',
  },
  conflict: {
    driftReviewInDialog: 'تغيّرت هذه القيمة منذ اكتشاف التعارض. افتح نافذة التعارض لمراجعتها وتأكيدها.',
    documentGone: 'لم يعد هذا السجل موجوداً. لا شيء لتحديثه.',
    writebackFailed: 'تعذّر حفظ اختيارك. تحقّق من الاتصال وحاول مرة أخرى.',
    driftTitle: 'تغيّرت هذه القيمة منذ اكتشاف التعارض',
    driftDescription: 'عدّل أحدهم هذا الحقل بعد إدراج التعارض في القائمة. سيؤدي تطبيق اختيارك إلى استبدال القيمة الحالية المعروضة أدناه.',
    driftCurrentValue: 'القيمة الحالية',
    driftApplyAnyway: 'تطبيق على أي حال',
    driftCancel: 'إلغاء',
  },
};

export const en = {
  conflictQueue: {
    title: 'Conflict Review',
    description: 'Records with conflicting changes that need manual resolution',
    recordType: 'Record Type',
    fieldName: 'Field',
    deviceValue: 'Device Value',
    hubValue: 'Hub Value',
    pickDevice: 'Keep Device',
    pickHub: 'Keep Hub',
    resolved: 'Conflict resolved',
  },
  conflict: {
    driftReviewInDialog: 'This value has changed since the conflict was found. Open the conflict dialog to review and confirm.',
    documentGone: 'This record no longer exists. Nothing to update.',
    writebackFailed: "Couldn't save your choice. Check your connection and try again.",
    driftTitle: 'This value has changed since the conflict was found',
    driftDescription:
      'Someone updated this field after the conflict was queued. Applying your choice will overwrite the current value shown below.',
    driftCurrentValue: 'Current value',
    driftApplyAnyway: 'Apply anyway',
    driftCancel: 'Cancel',
  },
};
