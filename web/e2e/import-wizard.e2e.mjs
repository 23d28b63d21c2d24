// The import wizard in Chromium, in Arabic, on a clinic of 30 patients stored without their
// blind-index key: a 300-row export through every step (mapping, validation with a bulk fix and a
// skipped group, the duplicate review's defaults, the confirmation held until the key back-fill is
// done, the commit and the saved profile), the audit rows "bulk_import" and "merge_session", the
// patients found by search; then an edited export (10 changed, 5 deleted, 20 new rows) through the
// profile's re-import, its exact counts, the patients it updated and "incremental_import".
import { buildImportFixture } from './fixtures/import-fixture/fixture.mjs';
import { runClinic } from './fixtures/import-fixture/wizardSteps.mjs';

export default async ({ browser, baseUrl, artifactsDir }) => {
  const outDir = await buildImportFixture();
  await runClinic({ browser, baseUrl, artifactsDir, outDir, lang: 'ar', withReImport: true });
};
