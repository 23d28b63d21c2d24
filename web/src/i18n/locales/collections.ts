/** The names of the clinic's record collections as the screens show them (diagnostics, migration, restore). */

export const ar = {
  collections: {
    patients: 'المرضى',
    visits: 'الزيارات',
    appointments: 'المواعيد',
    doctors: 'الأطباء',
    doctorSchedules: 'جداول الأطباء',
    appointmentTypes: 'أنواع المواعيد',
    clinicSettings: 'إعدادات العيادة',
    staff: 'الموظفون',
    auditLogs: 'سجل التدقيق',
    auditLogsArchive: 'أرشيف سجل التدقيق',
    errorLogs: 'سجل الأخطاء',
    importProfiles: 'ملفات تعريف الاستيراد',
    sessionEvents: 'أحداث الجلسات',
    pendingConflicts: 'التعارضات المعلّقة',
    devices: 'الأجهزة',
  },
};

export const en = {
  collections: {
    patients: 'Patients',
    visits: 'Visits',
    appointments: 'Appointments',
    doctors: 'Doctors',
    doctorSchedules: 'Doctor schedules',
    appointmentTypes: 'Appointment types',
    clinicSettings: 'Clinic settings',
    staff: 'Staff',
    auditLogs: 'Audit log',
    auditLogsArchive: 'Audit log archive',
    errorLogs: 'Error log',
    importProfiles: 'Import profiles',
    sessionEvents: 'Session events',
    pendingConflicts: 'Pending conflicts',
    devices: 'Devices',
  },
};
