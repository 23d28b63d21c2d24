/**
 * Access databases hold several tables: which one holds patients and which visits is guessed from
 * table and column names, and the visit columns are mapped and linked to the patient table here.
 */

import { normalizeArabic } from '../normalize';

export type TableRole = 'patient' | 'visit' | 'unknown';

export interface TableRoleSuggestion {
  tableName: string;
  suggestedRole: TableRole;
  confidence: number;
  reason: string;
}

/** Arabic folding without blanks, "_", "-" and ".", lower-cased. */
export function tableNameForm(text: string): string {
  return normalizeArabic(text).replace(/[\s_\-.]/g, '').toLowerCase();
}

const PATIENT_TABLE_NAMES = ['patient', 'patients', 'مريض', 'مرضى', 'المرضى', 'صفحة المريض', 'صفحة', 'person', 'persons', 'member', 'members', 'عضو', 'اعضاء', 'client', 'clients'];
const VISIT_TABLE_NAMES = ['visit', 'visits', 'زيارة', 'زيارات', 'الزيارات', 'medical', 'consult', 'consultation', 'consultations', 'history', 'سجل', 'تاريخ', 'السجل', 'appointment', 'appointments', 'مواعيد', 'record', 'records'];
const PATIENT_COLUMNS = ['name', 'fullname', 'full_name', 'اسم', 'الاسم', 'phone', 'telephone', 'mobile', 'هاتف', 'جوال', 'الهاتف', 'dateofbirth', 'date_of_birth', 'dob', 'birthdate', 'birth_date', 'تاريخ_الميلاد', 'سنة_الميلاد', 'yearofbirth', 'year_of_birth', 'address', 'عنوان', 'العنوان', 'gender', 'sex', 'جنس', 'الجنس', 'fathername', 'father_name', 'اسم_الاب', 'اسم_الأب'];
const VISIT_COLUMNS = ['diagnosis', 'تشخيص', 'التشخيص', 'treatment', 'علاج', 'العلاج', 'notes', 'doctornotes', 'doctor_notes', 'ملاحظات', 'الملاحظات', 'visitdate', 'visit_date', 'تاريخ_الزيارة', 'تاريخ', 'prescription', 'وصفة', 'doctorname', 'doctor_name', 'الطبيب', 'طبيب'];

function nameScore(name: string, list: readonly string[]): number {
  const n = tableNameForm(name);
  const forms = list.map(tableNameForm);
  if (forms.includes(n)) return 1;
  return forms.some((f) => f !== '' && n.includes(f)) ? 0.6 : 0;
}

function columnScore(columns: readonly string[], list: readonly string[]): { score: number; matching: string[] } {
  const normalised = columns.map((c) => ({ column: c, form: tableNameForm(c) }));
  let k = 0;
  const matching = new Set<string>();
  for (const entry of list.map(tableNameForm)) {
    const hits = normalised.filter((c) => c.form === entry || c.form.includes(entry));
    if (hits.length === 0) continue;
    k++;
    for (const hit of hits) matching.add(hit.column);
  }
  const score = k < 2 ? k * 0.15 : Math.min(k / 4, 1);
  return { score, matching: [...matching] };
}

export function suggestTableRoles(tables: readonly { name: string; columns: readonly string[] }[]): TableRoleSuggestion[] {
  const suggestions = tables.map((table): TableRoleSuggestion => {
    const pName = nameScore(table.name, PATIENT_TABLE_NAMES);
    const vName = nameScore(table.name, VISIT_TABLE_NAMES);
    const pCols = columnScore(table.columns, PATIENT_COLUMNS);
    const vCols = columnScore(table.columns, VISIT_COLUMNS);
    const patient = 0.6 * pName + 0.4 * pCols.score;
    const visit = 0.6 * vName + 0.4 * vCols.score;
    let role: TableRole;
    let confidence: number;
    let scoredName: number;
    let scoredColumns: { score: number; matching: string[] };
    if (patient > visit && patient > 0.1) [role, confidence, scoredName, scoredColumns] = ['patient', Math.min(patient, 1), pName, pCols];
    else if (visit > patient && visit > 0.1) [role, confidence, scoredName, scoredColumns] = ['visit', Math.min(visit, 1), vName, vCols];
    else return { tableName: table.name, suggestedRole: 'unknown', confidence: 0, reason: 'No recognizable patient or visit patterns' };
    const parts: string[] = [];
    if (scoredName > 0) parts.push(`Table name "${table.name}" matches ${role} pattern`);
    if (scoredColumns.score > 0) parts.push(`Contains columns: ${scoredColumns.matching.join(', ')}`);
    const reason = parts.length > 0 ? parts.join('. ') : `Detected as ${role} table`;
    return { tableName: table.name, suggestedRole: role, confidence, reason };
  });
  return suggestions.sort((a, b) => b.confidence - a.confidence);
}

export type ConfidenceBand = 'high' | 'medium' | 'low';

export function tableConfidenceBand(confidence: number): ConfidenceBand {
  return confidence >= 0.6 ? 'high' : confidence >= 0.3 ? 'medium' : 'low';
}

export const VISIT_TARGET_FIELDS = ['diagnosis', 'treatment', 'notes', 'visitDate', 'doctorName', 'sourcePatientId'] as const;
export type VisitTargetField = (typeof VISIT_TARGET_FIELDS)[number];

export interface VisitColumnMapping {
  sourceColumn: string;
  targetField: VisitTargetField;
}

const VISIT_COLUMN_GROUPS: readonly [VisitTargetField, readonly string[]][] = [
  ['diagnosis', ['diagnosis', 'تشخيص', 'التشخيص', 'diag']],
  ['treatment', ['treatment', 'علاج', 'العلاج', 'treat', 'معالجة']],
  ['notes', ['notes', 'note', 'ملاحظات', 'الملاحظات', 'doctornotes', 'doctor_notes', 'ملاحظات_الطبيب']],
  ['visitDate', ['visitdate', 'visit_date', 'date', 'تاريخ الزيارة', 'تاريخ_الزيارة', 'التاريخ', 'تاريخ']],
  ['doctorName', ['doctorname', 'doctor_name', 'doctor', 'الطبيب', 'طبيب', 'اسم_الطبيب', 'اسم الطبيب']],
  ['sourcePatientId', ['patientid', 'patient_id', 'fk_patient', 'رقم_المريض', 'معرف_المريض', 'مريض_id']],
];

/** Trimmed, lower-cased, without blanks, "_", "-" and "." (no Arabic folding). */
function visitHeaderForm(text: string): string {
  return text.trim().toLowerCase().replace(/[\s_\-.]/g, '');
}

export function autoMapVisitColumns(headers: readonly string[]): { mappings: VisitColumnMapping[]; unmapped: string[] } {
  const taken = new Set<VisitTargetField>();
  const mappings: VisitColumnMapping[] = [];
  const unmapped: string[] = [];
  for (const header of headers) {
    const form = visitHeaderForm(header);
    const group = VISIT_COLUMN_GROUPS.find(
      ([target, patterns]) => !taken.has(target) && patterns.some((p) => {
        const pf = visitHeaderForm(p);
        return pf !== '' && (form === pf || form.includes(pf));
      }),
    );
    if (group) {
      taken.add(group[0]);
      mappings.push({ sourceColumn: header, targetField: group[0] });
    } else unmapped.push(header);
  }
  return { mappings, unmapped };
}

const LINK_PATTERNS = ['patientid', 'patient_id', 'fk_patient', 'fk_patientid', 'رقم_المريض', 'معرف_المريض', 'مريض_id', 'clientid', 'client_id', 'personid', 'person_id'];
const PATIENT_ID_PATTERNS = ['id', 'patientid', 'patient_id', 'رقم', 'المعرف', 'الرقم', 'personid', 'person_id', 'memberid', 'member_id', 'clientid', 'client_id'];

export function detectVisitLinkColumn(patientHeaders: readonly string[], visitHeaders: readonly string[]): string | null {
  for (const pattern of LINK_PATTERNS.map(tableNameForm)) {
    const hit = visitHeaders.find((h) => {
      const form = tableNameForm(h);
      return form === pattern || form.includes(pattern);
    });
    if (hit !== undefined) return hit;
  }
  let idColumn: string | undefined;
  for (const pattern of PATIENT_ID_PATTERNS.map(tableNameForm)) {
    idColumn = patientHeaders.find((h) => {
      const form = tableNameForm(h);
      return form === pattern || form.includes(pattern);
    });
    if (idColumn !== undefined) break;
  }
  const idForm = tableNameForm(idColumn ?? patientHeaders[0] ?? 'id');
  if (idForm.length > 2) {
    const hit = visitHeaders.find((h) => {
      const form = tableNameForm(h);
      return form !== idForm && form.includes(idForm);
    });
    if (hit !== undefined) return hit;
  }
  return null;
}

/** The patient id column of the visit link: the first header that is "id" or contains patientid / patient_id. */
export function patientIdColumn(patientHeaders: readonly string[]): string | null {
  return (
    patientHeaders.find((h) => {
      const lower = h.toLowerCase();
      return lower === 'id' || lower.includes('patientid') || lower.includes('patient_id');
    }) ?? null
  );
}
