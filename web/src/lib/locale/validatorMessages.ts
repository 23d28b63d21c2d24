/**
 * Arabic messages of the form validator, by issue code. In Arabic the validator reports through
 * this table; in English it keeps its own default messages. The limit N is set in Western digits.
 */

import { i18n } from '../../i18n';

export interface ValidatorIssue {
  code: string;
  /** The kind of value a size issue is about ("string", "number", "array", …); text when absent. */
  type?: string;
  origin?: string;
  minimum?: number | bigint;
  maximum?: number | bigint;
}

type SizeKind = 'text' | 'number' | 'list' | 'other';

function sizeKind(type: string | undefined): SizeKind {
  switch (type ?? 'string') {
    case 'string':
      return 'text';
    case 'number':
    case 'bigint':
    case 'int':
      return 'number';
    case 'array':
    case 'set':
      return 'list';
    default:
      return 'other';
  }
}

const TOO_SMALL: Record<SizeKind, (n: string) => string> = {
  text: (n) => `يجب أن يكون النص ${n} أحرف على الأقل`,
  number: (n) => `يجب أن يكون الرقم ${n} على الأقل`,
  list: (n) => `يجب أن تحتوي القائمة على ${n} عناصر على الأقل`,
  other: (n) => `يجب أن يكون ${n} على الأقل`,
};

const TOO_BIG: Record<SizeKind, (n: string) => string> = {
  text: (n) => `يجب ألا يتجاوز النص ${n} أحرف`,
  number: (n) => `يجب ألا يتجاوز الرقم ${n}`,
  list: (n) => `يجب ألا تتجاوز القائمة ${n} عناصر`,
  other: (n) => `يجب ألا يتجاوز ${n}`,
};

const FIXED: Record<string, string> = {
  invalid_type: 'قيمة غير صالحة',
  invalid_string: 'نص غير صالح',
  invalid_enum: 'اختر قيمة صالحة',
  invalid_email: 'بريد إلكتروني غير صالح',
  invalid_url: 'رابط غير صالح',
  invalid_date: 'تاريخ غير صالح',
  required: 'هذا الحقل مطلوب',
};

export function arabicValidatorMessage(issue: ValidatorIssue): string {
  const kind = sizeKind(issue.type ?? issue.origin);
  if (issue.code === 'too_small') return TOO_SMALL[kind](String(issue.minimum ?? ''));
  if (issue.code === 'too_big') return TOO_BIG[kind](String(issue.maximum ?? ''));
  return Object.prototype.hasOwnProperty.call(FIXED, issue.code) ? FIXED[issue.code] : 'قيمة غير صالحة';
}

/** The validator message for the UI language: Arabic from the table, otherwise the validator's own (undefined). */
export function validatorMessage(issue: ValidatorIssue, language: string = i18n.language ?? 'ar'): string | undefined {
  return language.startsWith('ar') ? arabicValidatorMessage(issue) : undefined;
}

type ErrorMapInstaller = (map: ((issue: ValidatorIssue) => string | undefined) | null) => void;
const installers = new Set<ErrorMapInstaller>();
let routed = false;

function installFor(language: string, installer: ErrorMapInstaller) {
  installer(language.startsWith('ar') ? arabicValidatorMessage : null);
}

/**
 * Routes the validator's messages through the Arabic table whenever the UI language is Arabic
 * (start-up step). A validator library registers how its error map is set with registerValidator.
 */
export function routeValidatorMessages(): void {
  if (routed) return;
  routed = true;
  i18n.on('languageChanged', (language: string) => installers.forEach((install) => installFor(language, install)));
}

export function registerValidator(installer: ErrorMapInstaller): () => void {
  installers.add(installer);
  installFor(i18n.language ?? 'ar', installer);
  return () => installers.delete(installer);
}
