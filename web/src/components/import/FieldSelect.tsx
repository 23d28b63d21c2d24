/** The select of one source column's target field, "import.skip" first. */

import { useTranslation } from 'react-i18next';

export interface FieldSelectProps<F extends string> {
  column: string;
  value: F | '';
  fields: readonly F[];
  labelKey: (field: F) => string;
  testId: string;
  onChange: (field: F | null) => void;
}

export function FieldSelect<F extends string>({ column, value, fields, labelKey, testId, onChange }: FieldSelectProps<F>) {
  const { t } = useTranslation();
  return (
    <select
      className="min-w-40 rounded-md border border-border bg-background p-1"
      value={value}
      aria-label={column}
      data-testid={testId}
      onChange={(e) => onChange((e.target.value || null) as F | null)}
    >
      <option value="">{t('import.skip')}</option>
      {fields.map((f) => (
        <option key={f} value={f}>
          {t(labelKey(f))}
        </option>
      ))}
    </select>
  );
}
