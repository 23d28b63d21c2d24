/** Texts of the global search dialog (its title "search.title" belongs to the frame's header). */

export const ar = {
  search: {
    description: 'ابحث عن المرضى والزيارات والمواعيد',
    placeholder: 'اكتب اسماً أو رقم هاتف أو سنة ميلاد...',
    'group.patients': 'المرضى',
    'group.visits': 'الزيارات',
    'group.appointments': 'المواعيد',
    'group.actions': 'إجراءات',
    searching: 'جارٍ البحث...',
    hint: 'ابدأ الكتابة للبحث',
  },
};

export const en = {
  search: {
    description: 'Search patients, visits and appointments',
    placeholder: 'Type a name, phone number or year of birth...',
    'group.patients': 'Patients',
    'group.visits': 'Visits',
    'group.appointments': 'Appointments',
    'group.actions': 'Actions',
    searching: 'Searching...',
    hint: 'Start typing to search',
  },
};
