/**
 * The fixed value lists of the clinic documents' fields (gender, visit type, statuses, roles...):
 * the schemas allow exactly these, the document types are read from them, and the forms list them.
 */

export const GENDERS = ['male', 'female'] as const;
export const VISIT_TYPES = ['initial', 'followup', 'emergency'] as const;
export const SCHEDULING_MODES = ['slot', 'block', 'queue', 'free_form', 'wave'] as const;
export const APPOINTMENT_STATUSES = ['booked', 'checked_in', 'completed', 'no_show', 'cancelled'] as const;
export const WALKIN_STATUSES = ['waiting', 'called', 'being_seen', 'completed', 'left'] as const;
export const RECURRENCE_RULES = ['weekly', 'biweekly', 'monthly'] as const;
export const PAYMENT_STATUSES = ['pending', 'paid', 'partial', 'waived'] as const;
export const WALK_IN_MODES = ['separate_queue', 'fill_slots'] as const;
export const CONFLICT_STRICTNESS = ['strict', 'warn', 'none'] as const;
export const STAFF_ROLES = ['receptionist', 'doctor', 'admin'] as const;
export const AUDIT_ACTIONS = ['view', 'create', 'update', 'delete'] as const;
export const AUDIT_ENTITY_TYPE_VALUES = [
  'patient',
  'visit',
  'appointment',
  'staff',
  'import_profile',
  'doctor',
  'clinic_settings',
] as const;
export const ERROR_LEVELS = ['error', 'warn', 'info'] as const;
export const SESSION_EVENT_TYPES = ['login_success', 'login_fail', 'lock', 'unlock', 'logout', 'recovery_used'] as const;
