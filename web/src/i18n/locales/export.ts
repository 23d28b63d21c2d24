/** Texts of the export of the clinic's patients and visits. */

export const ar = {
  export: {
    title: 'تصدير بيانات العيادة',
    description: 'يُصدَّر كل المرضى وزياراتهم بأعمدة يقرؤها الاستيراد: ملف إكسل بورقتين (المرضى والزيارات)، أو ملف نصي بفواصل فيه سطر لكل زيارة. يُسجَّل كل تصدير في سجل التدقيق.',
    'format.xlsx': 'إكسل (xlsx)',
    'format.csv': 'نص بفواصل (CSV)',
    start: 'تصدير',
    running: 'جارٍ التصدير...',
    saveTitle: 'حفظ ملف التصدير',
    progress: 'المرضى: {{patients}} من {{total}} · الزيارات: {{visits}}',
    done: 'صُدّر {{patients}} و{{visits}}',
    failed: 'تعذّر التصدير',
  },
};

export const en = {
  export: {
    title: "Export the clinic's data",
    description: 'Every patient and their visits, in columns the import reads: an Excel workbook with two sheets (patients and visits), or a CSV file with one row per visit. Each export is recorded in the audit log.',
    'format.xlsx': 'Excel (xlsx)',
    'format.csv': 'CSV',
    start: 'Export',
    running: 'Exporting...',
    saveTitle: 'Save the export file',
    progress: 'Patients: {{patients}} of {{total}} · Visits: {{visits}}',
    done: '{{patients}} and {{visits}} exported',
    failed: 'The export failed',
  },
};

export const latinWords = ['xlsx', 'CSV'];
