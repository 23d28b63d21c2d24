// The three default appointment types are stored under Arabic names; the screens name them in the
// UI's language, and a type the clinic named (or renamed) as it was typed.
import { beforeAll, describe, expect, it } from 'vitest';
import { i18n, initI18n } from '../../src/i18n';
import { appointmentTypeName, DEFAULT_APPOINTMENT_TYPES } from '../../src/lib/appointments/defaultTypes';

beforeAll(() => {
  initI18n();
});

describe('appointment type names', () => {
  it.each([
    ['en', 'متابعة', 'Follow-up'],
    ['en', 'استشارة عامة', 'General consultation'],
    ['en', 'طوارئ', 'Emergency'],
    ['ar', 'متابعة', 'متابعة'],
    ['en', 'متابعة سكري', 'متابعة سكري'],
    ['en', 'Dressing', 'Dressing'],
  ])('in %s, %j reads %j', async (language, name, shown) => {
    await i18n.changeLanguage(language);
    expect(appointmentTypeName({ name }, i18n.t.bind(i18n))).toBe(shown);
  });

  it('every default has a label in both languages', async () => {
    for (const language of ['ar', 'en']) {
      await i18n.changeLanguage(language);
      for (const d of DEFAULT_APPOINTMENT_TYPES) expect(appointmentTypeName(d, i18n.t.bind(i18n))).not.toMatch(/^appointmentTypes\./);
    }
  });
});
