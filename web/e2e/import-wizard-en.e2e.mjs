// The import wizard in Chromium, in English: the same 300-row export through every step, with its
// audit rows and the patients found by search (the re-import's screens run in the Arabic test).
import { buildImportFixture } from './fixtures/import-fixture/fixture.mjs';
import { runClinic } from './fixtures/import-fixture/wizardSteps.mjs';

export default async ({ browser, baseUrl, artifactsDir }) => {
  const outDir = await buildImportFixture();
  await runClinic({ browser, baseUrl, artifactsDir, outDir, lang: 'en', withReImport: false });
};
