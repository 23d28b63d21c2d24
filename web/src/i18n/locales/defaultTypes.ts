/** The three appointment types every doctor starts with, by their key, in each language. */

export const ar = {
  appointmentTypes: {
    default: {
      consultation: 'استشارة عامة',
      'follow-up': 'متابعة',
      emergency: 'طوارئ',
    },
  },
};

export const en = {
  appointmentTypes: {
    default: {
      consultation: 'General consultation',
      'follow-up': 'Follow-up',
      emergency: 'Emergency',
    },
  },
};
