// The import wizard in Chromium, in English: the same 300-row export, here as a one-sheet workbook,
// through every step, with its audit rows, the patients found by search, the profile's snapshot of
// the workbook's rows, and the re-import of the edited workbook through its profile.
import { buildImportFixture } from './fixtures/import-fixture/fixture.mjs';
import { runClinic } from './fixtures/import-fixture/wizardSteps.mjs';

export default async ({ browser, baseUrl, artifactsDir }) => {
  const outDir = await buildImportFixture();
  await runClinic({ browser, baseUrl, artifactsDir, outDir, lang: 'en', withReImport: true, kind: 'xlsx' });
};
