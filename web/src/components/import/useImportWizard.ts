/**
 * The import wizard's state and its steps' actions: reading the file and finding its profile,
 * mapping, the validation run in the import worker with the duplicate pass after it, the row
 * corrections, the duplicate decisions, the commit, the change review of a re-import and the
 * saving of a profile. Closing the wizard resets all of it.
 */

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { countLive, writeErrorToastKey, type ImportProfileDoc } from '../../db';
import type { DuplicateMatch } from '../../lib/dedup';
import { getClinicId } from '../../lib/identity/clinicId';
import { errorMessage, logInfo } from '../../lib/log';
import { autoMapVisitColumns, suggestTableRoles, type VisitColumnMapping } from '../../lib/import/accessTables';
import { commitImport } from '../../lib/import/commit';
import type { DuplicateDecision } from '../../lib/import/decisions';
import { assertFileSize, importErrorToast, importFileType, isAccessType, type ImportFileType } from '../../lib/import/fileLimits';
import type { ImportWorkerClient } from '../../lib/import/importWorkerClient';
import { applyMapping, autoMapColumns, type ColumnMapping, type ImportTransform, type SuggestedMatch } from '../../lib/import/mapping';
import { buildPendingVisits, type PendingVisit } from '../../lib/import/pendingVisits';
import { applyReImport, type ReImportSelection } from '../../lib/import/profiles/applyReImport';
import { detectProfile, fileSha256, profileColumnMapping, saveImportProfile } from '../../lib/import/profiles/importProfiles';
import { buildImportSnapshot, detectImportChanges, parseImportSnapshot, toTextRow, type ImportChangeSet } from '../../lib/import/profiles/snapshot';
import { sourceRowPatientIds } from '../../lib/import/profiles/sourceRows';
import type { InvalidRow } from '../../lib/import/rows';
import type { SourceRow } from '../../lib/import/safeRecord';
import { parseCSVStreaming } from '../../lib/import/csvReader';
import { releaseConsumed, SAMPLE_ROW_COUNT } from '../../lib/import/mappingStep';
import { chooseVisitLink, collapsePatientRows, hasVisitContent, keyVisits, mapVisitTable, patientLinkKeys, rowsOwnLink, visitColumnsInRows, visitColumnsOfRows, withoutVisitColumns, type VisitLink } from '../../lib/import/visitLinks';
import type { WorkbookRows } from '../../lib/import/spreadsheetReader';
import { WorkbookSheetsClient } from '../../lib/import/workbookSheetsClient';
import { useImportNumbers } from './useImportNumbers';
import { useTransformList } from './useTransformList';
import { defaultDecisions } from '../../lib/import/wizard/duplicateDecisions';
import { runDuplicatePass } from '../../lib/import/wizard/duplicatePass';
import type { ClinicDatabase } from '../../db';
import type { AccessTable, LoadedFile, ValidRow, WizardStep } from './wizardTypes';

export interface WizardDeps {
  db: ClinicDatabase | null;
  client: ImportWorkerClient;
  profiles: readonly ImportProfileDoc[];
  profileId?: string;
  hmacKey: CryptoKey | null;
  userId: string | null;
  onClose: () => void;
}

export interface VisitPreview {
  pending: PendingVisit[];
  linked: number;
  unlinked: number;
}

const accessModule = () => import('../../lib/import/accessReader');

/** Each valid row's number among the mapped rows: the numbers the invalid rows do not hold, in order. */
export function numberValidRows(valid: readonly ValidRow['patient'][], invalid: readonly InvalidRow[]): ValidRow[] {
  const taken = new Set(invalid.map((r) => r.row));
  const out: ValidRow[] = [];
  let n = 0;
  for (const patient of valid) {
    do n++;
    while (taken.has(n));
    out.push({ row: n, patient });
  }
  return out;
}

/** The source row behind each mapped row (rows without a name and a father's name are not mapped). */
function mappedSourceIndex(rows: readonly SourceRow[], mapping: ColumnMapping, transforms: readonly ImportTransform[]): number[] {
  const out: number[] = [];
  rows.forEach((row, i) => {
    if (applyMapping([row], mapping, transforms).length > 0) out.push(i);
  });
  return out;
}

export function useImportWizard(deps: WizardDeps) {
  const { t } = useTranslation();
  const { num, counted } = useImportNumbers();
  /** A refused file's message, its numbers (the row cap) written in the user's numbering. */
  const refusal = useCallback(
    (message: string, fallback: string) => {
      const refused = importErrorToast(message, fallback);
      const values = refused.values && Object.fromEntries(Object.entries(refused.values).map(([k, v]) => [k, typeof v === 'number' ? num(v) : v]));
      return t(refused.key, values);
    },
    [t, num],
  );
  const { db, client, profiles } = deps;
  const [step, setStep] = useState<WizardStep>('upload');
  const [file, setFile] = useState<LoadedFile | null>(null);
  const [busy, setBusy] = useState(false);
  const [rowsRead, setRowsRead] = useState(0);
  const [headers, setHeaders] = useState<string[]>([]);
  const sourceRows = useRef<SourceRow[]>([]);
  /**
   * Blank lines the page's reader left out of the rows it holds (a CSV's, a sheet's read here); the
   * worker counts those of a file it reads itself, and the rows that give no patient.
   */
  const pageBlankLines = useRef(0);
  const [tables, setTables] = useState<AccessTable[]>([]);
  const [patientTable, setPatientTable] = useState<string | null>(null);
  const [visitTable, setVisitTable] = useState<string | null>(null);
  const [visitMappings, setVisitMappings] = useState<VisitColumnMapping[]>([]);
  const [skipVisits, setSkipVisits] = useState(false);
  const [mapping, setMapping] = useState<ColumnMapping>({});
  const transformState = useTransformList();
  const { transforms, setDetected: setTransforms } = transformState;
  /** The first rows of the patient source (the mapping step's preview and hints). */
  const [sampleRows, setSampleRows] = useState<SourceRow[]>([]);
  const [fileRowCount, setFileRowCount] = useState(0);
  /** The patient rows of a workbook were read on the page: they go to the worker as rows. */
  const rowsOnPage = useRef(false);
  const visitRows = useRef<SourceRow[]>([]);
  const [visitHeaders, setVisitHeaders] = useState<string[]>([]);
  const [visitSample, setVisitSample] = useState<SourceRow[]>([]);
  const sheets = useMemo(() => new WorkbookSheetsClient(), []);
  useEffect(() => () => sheets.dispose(), [sheets]);
  /** A sheet's rows read on the page, where they then go to the worker from (its blank rows counted). */
  const readSheetRows = useCallback(
    async (bytes: ArrayBuffer, type: ImportFileType, sheet: string): Promise<WorkbookRows> => {
      const read = await sheets.rows(bytes, type, sheet);
      sourceRows.current = read.rows;
      pageBlankLines.current = read.emptyRowsSkipped;
      rowsOnPage.current = true;
      return read;
    },
    [sheets],
  );
  /**
   * The patient rows on the page: a CSV's, an Access table's and a chosen sheet's are read already;
   * a workbook's first sheet, which the worker reads itself, is read here once the page needs its
   * rows (the visits, a re-import's comparison, the profile's snapshot).
   */
  const rowsHere = useCallback(
    async (loaded: LoadedFile, sheet: string | null): Promise<void> => {
      if (loaded.type !== 'csv' && !isAccessType(loaded.type) && !rowsOnPage.current) await readSheetRows(loaded.bytes, loaded.type, sheet ?? '');
    },
    [readSheetRows],
  );
  const [suggestions, setSuggestions] = useState<SuggestedMatch[]>([]);
  const [detected, setDetected] = useState<ImportProfileDoc | null>(null);
  const [profileAccepted, setProfileAccepted] = useState(false);
  const [bannerHidden, setBannerHidden] = useState(false);
  const [valid, setValid] = useState<ValidRow[]>([]);
  const [invalid, setInvalid] = useState<InvalidRow[]>([]);
  const [skipped, setSkipped] = useState<Set<number>>(new Set());
  const [totalRows, setTotalRows] = useState(0);
  const [emptyRowsSkipped, setEmptyRowsSkipped] = useState(0);
  const [matches, setMatches] = useState<DuplicateMatch[]>([]);
  const [fuzzyDone, setFuzzyDone] = useState(false);
  const [decisions, setDecisions] = useState<Map<number, DuplicateDecision>>(new Map());
  const [visits, setVisits] = useState<VisitPreview | null>(null);
  const [changeSet, setChangeSet] = useState<ImportChangeSet | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [duplicateProgress, setDuplicateProgress] = useState<{ done: number; total: number } | null>(null);
  /** After the commit: the patient of each mapped row number. */
  const committed = useRef<Map<number, string>>(new Map());

  /** One row per visit, the patient's columns repeated: the rows are also the visit table. */
  const [visitsInRows, setVisitsInRowsState] = useState(false);
  /** A second file that holds the visits (CSV or workbook), beside a CSV or one-sheet workbook of patients. */
  const [visitFile, setVisitFile] = useState<{ name: string; rowCount: number } | null>(null);
  /** The link key of each patient source row, as the validation run's visit preview found it. */
  const patientKeys = useRef<string[]>([]);
  const importsVisits = (visitTable !== null || visitsInRows) && !skipVisits;

  const reset = useCallback(() => {
    if (client.getState().isRunning) client.cancel();
    client.reset();
    setStep('upload');
    setFile(null);
    setBusy(false);
    setRowsRead(0);
    setHeaders([]);
    sourceRows.current = [];
    pageBlankLines.current = 0;
    setTables([]);
    setPatientTable(null);
    setVisitTable(null);
    setVisitMappings([]);
    setSkipVisits(false);
    setMapping({});
    setTransforms([]);
    setSampleRows([]);
    setFileRowCount(0);
    rowsOnPage.current = false;
    visitRows.current = [];
    setVisitHeaders([]);
    setVisitSample([]);
    setVisitsInRowsState(false);
    setVisitFile(null);
    patientKeys.current = [];
    setSuggestions([]);
    setDetected(null);
    setProfileAccepted(false);
    setBannerHidden(false);
    setValid([]);
    setInvalid([]);
    setSkipped(new Set());
    setTotalRows(0);
    setEmptyRowsSkipped(0);
    setMatches([]);
    setFuzzyDone(false);
    setDecisions(new Map());
    setVisits(null);
    setChangeSet(null);
    setProgress(null);
    setDuplicateProgress(null);
    committed.current = new Map();
  }, [client, setTransforms]);

  const findProfile = useCallback(
    (loaded: LoadedFile, fileHeaders?: readonly string[]) => {
      const hit = detectProfile(profiles, { profileId: deps.profileId, fileHash: loaded.hash, fileName: loaded.name, headers: fileHeaders });
      if (!hit) return null;
      logInfo({ context: 'ImportWizard', action: 'profileDetected', profileId: hit.profile.id, profileName: hit.profile.name, matchMethod: hit.matchMethod });
      setDetected(hit.profile);
      return hit.profile;
    },
    [profiles, deps.profileId],
  );

  const toMapping = useCallback((fileHeaders: string[]) => {
    const auto = autoMapColumns(fileHeaders);
    setHeaders(fileHeaders);
    setMapping(auto.mapping);
    setTransforms(auto.transforms);
    setSuggestions(auto.suggestedMatches ?? []);
    setStep('mapping');
  }, [setTransforms]);

  const handleFile = useCallback(
    async (picked: File) => {
      const type = importFileType(picked.name);
      setBusy(true);
      try {
        assertFileSize(type, picked.size);
        const bytes = await picked.arrayBuffer();
        const loaded: LoadedFile = { name: picked.name, type, bytes, hash: await fileSha256(bytes) };
        setFile(loaded);
        if (isAccessType(type)) {
          const { parseAccessBuffer } = await accessModule();
          const info = parseAccessBuffer(bytes);
          logInfo({ context: 'ImportWizard', action: 'handleFile', fileType: 'access', tableCount: info.tables.length });
          findProfile(loaded);
          if (info.tables.length === 0) {
            toast.error(t('import.tableSelection.noTablesFound'));
            return;
          }
          setTables(info.tables.map((tb) => ({ name: tb.name, rowCount: tb.rowCount, columns: tb.columns.map((c) => c.name) })));
          setStep('tableSelection');
          return;
        }
        rowsOnPage.current = false;
        let fileHeaders: string[];
        if (type === 'csv') {
          const rows: SourceRow[] = [];
          const result = await parseCSVStreaming(picked, (chunk, info) => {
            rows.push(...chunk);
            setRowsRead(info.rowsSoFar);
          });
          sourceRows.current = rows;
          pageBlankLines.current = result.emptyRowsSkipped;
          setSampleRows(rows.slice(0, SAMPLE_ROW_COUNT));
          setFileRowCount(rows.length);
          if (rows.length === 0) {
            toast.error(t('import.error.emptyFile'));
            return;
          }
          fileHeaders = result.headers;
        } else {
          // The sheets with a header row; several of them are chosen like an Access file's tables.
          const described = await sheets.describe(bytes, type);
          if (described.length === 0) {
            toast.error(t('import.error.emptyFile'));
            return;
          }
          if (described.length > 1) {
            findProfile(loaded, described[0].headers);
            setTables(described.map((sh) => ({ name: sh.name, rowCount: sh.rowCount, columns: sh.headers })));
            setStep('tableSelection');
            return;
          }
          const [only] = described;
          fileHeaders = only.headers;
          setSampleRows(only.sample);
          setFileRowCount(only.rowCount);
          // The worker reads the first sheet; a workbook whose data sits on a later one is read here.
          if (!only.first) {
            await readSheetRows(bytes, type, only.name);
            setPatientTable(only.name);
          }
        }
        findProfile(loaded, fileHeaders);
        toMapping(fileHeaders);
      } catch (err) {
        logInfo({ context: 'ImportWizard', action: 'handleFile.failed', error: errorMessage(err) });
        toast.error(refusal(errorMessage(err), 'import.error.parseError'));
      } finally {
        setBusy(false);
      }
    },
    [findProfile, t, refusal, toMapping, sheets, readSheetRows],
  );

  /** A visit table taken in (or none): its rows, its columns mapped, the link column found when none names the patient. */
  const takeVisitTable = useCallback((name: string | null, vHeaders: string[], vRows: SourceRow[], patientHeaders: string[], action: string) => {
    setVisitTable(name);
    visitRows.current = vRows;
    setVisitHeaders(vHeaders);
    setVisitSample(vRows.slice(0, SAMPLE_ROW_COUNT));
    if (!name) return setVisitMappings([]);
    const mappings = mapVisitTable(patientHeaders, vHeaders);
    setVisitMappings(mappings);
    logInfo({ context: 'ImportWizard', action, visitTable: name, rowCount: vRows.length, mappedColumns: mappings.length, unmappedColumns: vHeaders.length - mappings.length });
  }, []);

  /**
   * The table choice (Access tables or workbook sheets): the patient rows are read (an empty table
   * is refused), the headers taken from them and mapped; a visit table is read and its columns
   * mapped, with the link column found when no column names the patient.
   */
  const chooseTables = useCallback(
    async (patient: string, visit: string | null) => {
      if (!file) return;
      setBusy(true);
      try {
        let rows: SourceRow[];
        let fileHeaders: string[];
        let vRows: SourceRow[] = [];
        let vHeaders: string[] = [];
        if (isAccessType(file.type)) {
          const { getAccessTableData } = await accessModule();
          rows = getAccessTableData(file.bytes, patient);
          fileHeaders = Object.keys(rows[0] ?? {});
          if (visit) {
            vRows = getAccessTableData(file.bytes, visit);
            vHeaders = tables.find((tb) => tb.name === visit)?.columns ?? Object.keys(vRows[0] ?? {});
          }
        } else {
          ({ rows, headers: fileHeaders } = await readSheetRows(file.bytes, file.type, patient));
          if (visit) ({ rows: vRows, headers: vHeaders } = await sheets.rows(file.bytes, file.type, visit));
        }
        if (rows.length === 0) {
          toast.error(t('import.error.emptyFile'));
          return;
        }
        sourceRows.current = rows;
        setSampleRows(rows.slice(0, SAMPLE_ROW_COUNT));
        setFileRowCount(rows.length);
        setPatientTable(patient);
        takeVisitTable(visit, vHeaders, vRows, fileHeaders, 'handleTableSelectionNext');
        logInfo({ context: 'ImportWizard', action: 'handleTableSelectionNext', patientTable: patient, visitTable: visit ?? 'none', rowCount: rows.length });
        toMapping(fileHeaders);
      } catch (err) {
        logInfo({ context: 'ImportWizard', action: 'handleTableSelectionNext.failed', error: errorMessage(err) });
        toast.error(t('import.error.parseError'));
      } finally {
        setBusy(false);
      }
    },
    [file, tables, sheets, readSheetRows, t, toMapping, takeVisitTable],
  );

  /**
   * A second file of visits beside a CSV or a one-sheet workbook of patients: read (a workbook's
   * first sheet with a header row) and mapped like a visits sheet; the patient rows are read on the
   * page too, since the visits are linked to them here. Null takes the file away again.
   */
  const chooseVisitFile = useCallback(
    async (picked: File | null) => {
      if (!file) return;
      if (!picked) {
        setVisitFile(null);
        takeVisitTable(null, [], [], headers, 'visitFile.removed');
        return;
      }
      const type = importFileType(picked.name);
      if (isAccessType(type)) {
        toast.error(t('import.error.parseError'));
        return;
      }
      setBusy(true);
      try {
        assertFileSize(type, picked.size);
        let vHeaders: string[];
        let vRows: SourceRow[] = [];
        if (type === 'csv') {
          vHeaders = (await parseCSVStreaming(picked, (chunk) => void vRows.push(...chunk))).headers;
        } else {
          const bytes = await picked.arrayBuffer();
          const [first] = await sheets.describe(bytes, type);
          if (!first) throw new Error('empty');
          ({ headers: vHeaders, rows: vRows } = await sheets.rows(bytes, type, first.name));
        }
        if (vRows.length === 0) {
          toast.error(t('import.error.emptyFile'));
          return;
        }
        await rowsHere(file, patientTable);
        setVisitFile({ name: picked.name, rowCount: vRows.length });
        takeVisitTable(picked.name, vHeaders, vRows, headers, 'visitFile.chosen');
      } catch (err) {
        logInfo({ context: 'ImportWizard', action: 'visitFile.failed', error: errorMessage(err) });
        toast.error(t(errorMessage(err).startsWith('file_too_large') ? 'import.error.fileTooLarge' : 'import.error.parseError'));
      } finally {
        setBusy(false);
      }
    },
    [file, headers, patientTable, sheets, rowsHere, t, takeVisitTable],
  );

  const tableSuggestions = useMemo(() => suggestTableRoles(tables), [tables]);

  /** The patient column the visits' own column refers to (chosen in the visit mapping). */
  const visitLinkColumn = useMemo(() => visitMappings.find((m) => m.targetField === 'sourcePatientId')?.sourceColumn ?? null, [visitMappings]);

  const dismissTransform = transformState.dismiss;
  const closeDismissNotice = transformState.closeNotice;
  /** A transform back in the active list takes its headers back from the mapping. */
  const takeBack = useCallback((position: number | null) => {
    const back = position === null ? undefined : transformState.list.detected[position];
    if (back) setMapping((m) => releaseConsumed(m, back));
  }, [transformState.list.detected]);
  const undoDismiss = useCallback(() => {
    takeBack(transformState.list.notice);
    transformState.undo();
  }, [takeBack, transformState]);
  const reapplyTransform = useCallback((position: number) => {
    takeBack(position);
    transformState.reapply(position);
  }, [takeBack, transformState]);

  /** The link of the visits to their patients under a mapping, or null when nothing links them. */
  const linkOf = useCallback(
    (rows: readonly SourceRow[], m: ColumnMapping, tr: ImportTransform[]): VisitLink | null =>
      visitsInRows ? rowsOwnLink(headers, m, tr) : chooseVisitLink({ patientHeaders: headers, patientRows: rows, mapping: m, transforms: tr, visitHeaders, visitRows: visitRows.current, visitMappings }),
    [visitsInRows, headers, visitHeaders, visitMappings],
  );

  /** The source rows as the page sees them, one per patient. */
  const pageRows = useCallback(async (): Promise<SourceRow[]> => {
    if (!file) return [];
    await rowsHere(file, patientTable);
    return visitsInRows ? collapsePatientRows(sourceRows.current, rowsOwnLink(headers, mapping, transforms)) : sourceRows.current;
  }, [file, patientTable, rowsHere, visitsInRows, headers, mapping, transforms]);

  const previewVisits = useCallback(
    async (validRows: ValidRow[], currentMapping: ColumnMapping, currentTransforms: ImportTransform[]) => {
      if (!file || !importsVisits) return setVisits(null);
      const rows = await pageRows();
      const link = linkOf(rows, currentMapping, currentTransforms);
      const built = buildPendingVisits(visitRows.current, visitMappings);
      const keyed = link ? keyVisits(built, visitRows.current, link) : built;
      const pending = visitsInRows ? keyed.filter(hasVisitContent) : keyed;
      patientKeys.current = link ? patientLinkKeys(rows, link) : [];
      const index = mappedSourceIndex(rows, currentMapping, currentTransforms);
      const refs = new Set(validRows.map((v) => patientKeys.current[index[v.row - 1]] ?? '').filter((r) => r !== ''));
      const linked = pending.filter((p) => refs.has(p.sourcePatientId)).length;
      setVisits({ pending, linked, unlinked: pending.length - linked });
    },
    [file, importsVisits, visitsInRows, visitMappings, pageRows, linkOf],
  );

  /** The rows the duplicate pass last looked at (rows corrected since then have not been). */
  const checkedRows = useRef<readonly ValidRow[]>([]);

  const findDuplicates = useCallback(
    async (rows: readonly ValidRow[], earlier: ReadonlyMap<number, DuplicateDecision>) => {
      if (!db) return;
      setFuzzyDone(false);
      setDuplicateProgress({ done: 0, total: rows.length });
      const found = await runDuplicatePass(
        rows.map((v) => v.patient),
        (r, m, scan, onProgress) => client.findDuplicates(r, m, scan, onProgress),
        db.patients,
        (done, total) => setDuplicateProgress({ done, total }),
      );
      setDuplicateProgress(null);
      checkedRows.current = rows;
      setMatches(found);
      setDecisions(defaultDecisions(found, earlier));
      setFuzzyDone(true);
      client.setFuzzyPassDone(true);
      return found;
    },
    [db, client],
  );

  /**
   * Leaves the validation step: rows corrected there go through the duplicate pass first (the pass
   * looked only at the rows valid at first), then the review when anything matched, else the confirmation.
   */
  const proceedFromValidation = useCallback(async () => {
    const found = checkedRows.current !== valid ? ((await findDuplicates(valid, decisions)) ?? []) : matches;
    setStep(found.length > 0 ? 'review-duplicates' : 'confirm');
  }, [valid, decisions, matches, findDuplicates]);
  /**
   * One row per visit: the file's own rows become the visit table (its visit columns leave the
   * patient mapping), and the patients are the rows collapsed to one per patient.
   */
  const setVisitsInRows = useCallback(
    async (on: boolean) => {
      if (!file) return;
      if (on) {
        setBusy(true);
        try {
          await rowsHere(file, patientTable);
        } catch (err) {
          logInfo({ context: 'ImportWizard', action: 'visitsInRows.failed', error: errorMessage(err) });
          toast.error(t('import.error.parseError'));
          return;
        } finally {
          setBusy(false);
        }
      }
      const found = on ? visitColumnsOfRows(headers, mapping) : visitMappings;
      setVisitsInRowsState(on);
      setVisitMappings(on ? found : []);
      visitRows.current = on ? sourceRows.current : [];
      setVisitHeaders(on ? headers : []);
      setVisitSample(on ? sourceRows.current.slice(0, SAMPLE_ROW_COUNT) : []);
      if (on) setMapping((m) => withoutVisitColumns(m, found));
      else {
        // The visit columns go back to what the headers map to on their own.
        const auto = autoMapColumns(headers).mapping;
        setMapping((m) => ({ ...m, ...Object.fromEntries(found.map((f) => [f.sourceColumn, auto[f.sourceColumn] ?? null])) }));
      }
    },
    [file, headers, mapping, visitMappings, patientTable, rowsHere, t],
  );
  const visitFileOffered = file !== null && !isAccessType(file.type) && tables.length === 0 && !visitsInRows;
  const visitsInRowsOffered = useMemo(
    () => visitTable === null && file !== null && !isAccessType(file.type) && visitColumnsInRows(autoMapVisitColumns(headers).mappings),
    [visitTable, file, headers],
  );
  const visitLinkKind = useMemo(() => {
    if (!importsVisits) return null;
    const link = linkOf(sampleRows, mapping, transforms);
    return link ? (visitsInRows ? 'rows' : link.kind) : null;
  }, [importsVisits, linkOf, sampleRows, mapping, transforms, visitsInRows]);

  const runValidation = useCallback(
    async (useMapping: ColumnMapping = mapping, useTransforms: ImportTransform[] = transforms) => {
      if (!file) return logInfo({ context: 'ImportWizard', action: 'runValidation.skipped', reason: 'no-fileBuffer' });
      if (!db) return logInfo({ context: 'ImportWizard', action: 'runValidation.skipped', reason: 'no-db' });
      setBusy(true);
      try {
        const onPage = file.type === 'csv' || rowsOnPage.current;
        const source = onPage ? await pageRows() : [];
        const buffer = onPage ? new TextEncoder().encode(JSON.stringify(source)).buffer : file.bytes;
        setFuzzyDone(false);
        setMatches([]);
        client.startValidation({ buffer, fileType: onPage ? 'csv' : file.type, tableName: onPage ? undefined : (patientTable ?? undefined), columnMapping: useMapping, transforms: useTransforms });
        const result = await client.whenDone();
        if (!result) {
          const error = client.getState().error ?? '';
          toast.error(refusal(error, error.startsWith('parse_failed:') ? 'import.error.parseFailed' : 'import.error.importFailed'));
          return;
        }
        if (result.cancelled) {
          toast(t('import.cancelled', { inserted: num(0), total: num(result.totalRows) }));
          return;
        }
        const buffers = client.buffers();
        const numbered = numberValidRows(buffers.valid, buffers.invalid);
        setValid(numbered);
        setInvalid([...buffers.invalid]);
        setTotalRows(result.totalRows);
        setEmptyRowsSkipped(result.emptyRowsSkipped + (onPage ? pageBlankLines.current : 0));
        setSkipped(new Set());
        setStep('validation');
        void previewVisits(numbered, useMapping, useTransforms);
        await findDuplicates(numbered, new Map());
      } finally {
        setBusy(false);
      }
    },
    [file, db, mapping, transforms, client, patientTable, pageRows, t, num, refusal, previewVisits, findDuplicates],
  );

  /** The visit mapping's next step: the visits are counted in the log, then the validation run. */
  const visitMappingNext = useCallback(() => {
    if (!skipVisits) logInfo({ context: 'ImportWizard', action: 'handleVisitMappingNext', totalVisits: visitRows.current.length, mappedColumns: visitMappings.length });
    return runValidation();
  }, [skipVisits, visitMappings.length, runValidation]);

  const acceptProfile = useCallback(async () => {
    if (!detected || !db) return;
    const profileMapping = profileColumnMapping(detected);
    const derived = autoMapColumns(headers);
    setMapping(profileMapping);
    setTransforms(derived.transforms);
    setSuggestions(derived.suggestedMatches ?? []);
    // The profile's visit columns apply to the visit table chosen this time, when it is the profile's
    // (a visit table the profile names but not chosen now has no rows read: it is not taken).
    if (detected.visitColumnMapping && visitTable !== null && detected.tableMapping.visitTable === visitTable) {
      try {
        setVisitMappings(JSON.parse(detected.visitColumnMapping) as VisitColumnMapping[]);
      } catch {
        // An unreadable visit mapping: the automatic one stays.
      }
    }
    setProfileAccepted(true);
    const snapshot = parseImportSnapshot(detected.lastImportSnapshot);
    if (!snapshot) {
      logInfo({ context: 'ImportWizard', action: 'acceptProfile.firstImport', profileId: detected.id });
      return runValidation(profileMapping, derived.transforms);
    }
    const patientCount = await countLive(db.patients).exec();
    if (patientCount === 0 && snapshot.patients.length > 0) {
      logInfo({ context: 'ImportWizard', action: 'acceptProfile.staleSnapshot', profileId: detected.id, snapshotRecordCount: snapshot.patients.length, currentPatientCount: 0 });
      return runValidation(profileMapping, derived.transforms);
    }
    const rows = (await pageRows()).map(toTextRow);
    const set = detectImportChanges(rows, [], snapshot, profileMapping, []);
    setChangeSet(set);
    setStep('diff-review');
    logInfo({ context: 'ImportWizard', action: 'acceptProfile.reImport', profileId: detected.id, summary: set.summary });
  }, [detected, db, headers, visitTable, runValidation, pageRows]);

  const auditUser = deps.userId;

  const commit = useCallback(async () => {
    if (!db || !auditUser || !file) return;
    setBusy(true);
    const clinicId = getClinicId();
    try {
      // Decisions name positions in the valid list the duplicate pass saw; corrected rows come after them.
      const ordered = valid;
      let visitInput: { pending: PendingVisit[]; sourceIdOfRow: string[] } | undefined;
      if (importsVisits && visits && visits.pending.length > 0) {
        const rows = await pageRows();
        const index = mappedSourceIndex(rows, mapping, transforms);
        visitInput = { pending: visits.pending, sourceIdOfRow: ordered.map((v) => patientKeys.current[index[v.row - 1]] ?? '') };
      }
      const result = await commitImport({
        db,
        userId: auditUser,
        clinicId,
        valid: ordered.map((v) => v.patient),
        decisions: [...decisions.values()],
        hmacKey: deps.hmacKey,
        visits: visitInput,
        onProgress: (done, total) => setProgress({ done, total }),
      });
      committed.current = new Map(ordered.map((v, i) => [v.row, result.patientIdOfRow[i] ?? '']));
      const merged = result.decisions?.merged ?? 0;
      const skippedCount = result.decisions?.skipped ?? 0;
      if (result.inserted === 0 && result.skippedExisting > 0) toast(t('import.dedup.allExist'));
      else if (merged > 0 || skippedCount > 0) toast.success(t('import.successWithMerge', { imported: num(result.inserted), merged: num(merged), skipped: num(skippedCount) }));
      else if (result.visitsInserted > 0) toast.success(t('import.successWithVisits', { patients: counted('patients', result.inserted), visits: counted('visits', result.visitsInserted) }));
      else toast.success(t('import.success', { patients: counted('patients', result.inserted) }));
      if (result.skippedExisting > 0 && result.inserted > 0) toast(t('import.dedup.skippedExisting', { records: counted('records', result.skippedExisting) }));
      if (!detected && file.hash) setStep('save-profile');
      else deps.onClose();
    } catch (err) {
      logInfo({ context: 'ImportWizard', action: 'handleImport', error: errorMessage(err) });
      toast.error(t('import.commitError'));
    } finally {
      setBusy(false);
      setProgress(null);
    }
  }, [db, auditUser, file, valid, decisions, importsVisits, visits, pageRows, mapping, transforms, deps, detected, t, num, counted]);

  const diffConfirm = useCallback(
    async (selection: ReImportSelection, backfillComplete: boolean) => {
      if (!db || !auditUser || !detected || !changeSet) {
        logInfo({ context: 'ImportWizard', action: 'handleDiffConfirm.blocked', hasDb: !!db, hasUser: !!auditUser, isBootstrap: auditUser === 'bootstrap-admin', hasProfile: !!detected, hasDiff: !!changeSet });
        return;
      }
      if (!backfillComplete) return;
      setBusy(true);
      try {
        const rows = (await pageRows()).map(toTextRow);
        const result = await applyReImport({ db, userId: auditUser, clinicId: getClinicId(), profile: detected, selection, sourceRows: rows, mapping, transforms, hmacKey: deps.hmacKey });
        toast.success(t('incrementalImport.importSummary', { newCount: num(result.new), changedCount: num(result.changed), deletedCount: num(result.deleted) }));
        deps.onClose();
      } catch (err) {
        logInfo({ context: 'ImportWizard', action: 'handleDiffConfirm', error: errorMessage(err) });
        toast.error(t(writeErrorToastKey(err, 'import.error.importFailed')));
      } finally {
        setBusy(false);
      }
    },
    [db, auditUser, detected, changeSet, pageRows, mapping, transforms, deps, t, num],
  );

  const saveProfile = useCallback(
    async (name: string) => {
      if (!db || !file) return;
      setBusy(true);
      try {
        const source = await pageRows();
        const rows = source.map(toTextRow);
        // Rows corrected in the validation step no longer hash to their patient: the commit knows it.
        const known = rows.map(() => '');
        mappedSourceIndex(source, mapping, transforms).forEach((sourceIndex, i) => {
          known[sourceIndex] = committed.current.get(i + 1) ?? '';
        });
        const ids = await sourceRowPatientIds(db.patients, deps.hmacKey, rows, mapping, transforms, known);
        await saveImportProfile(db, auditUser ?? 'bootstrap-admin', {
          clinicId: getClinicId(),
          name: name.trim() || file.name,
          description: null,
          fileHash: file.hash,
          fileName: file.name,
          tableMapping: { patientTable: patientTable ?? file.name, visitTable: visitTable },
          patientColumnMapping: JSON.stringify(mapping),
          visitColumnMapping: visitMappings.length > 0 ? JSON.stringify(visitMappings) : null,
          lastImportAt: Date.now(),
          lastImportRecordCount: valid.length,
          lastImportSnapshot: JSON.stringify(buildImportSnapshot(rows, ids, mapping)),
        });
        toast.success(t('incrementalImport.savedProfile'));
        deps.onClose();
      } catch (err) {
        logInfo({ context: 'ImportWizard', action: 'saveProfile', error: errorMessage(err) });
        toast.error(t(writeErrorToastKey(err, 'errors.generic')));
      } finally {
        setBusy(false);
      }
    },
    [db, file, pageRows, deps, mapping, transforms, auditUser, patientTable, visitTable, visitMappings, valid.length, t],
  );

  const proposedProfileName = useMemo(() => (file ? file.name.replace(/\.[^.]*$/, '') : ''), [file]);

  return {
    step,
    setStep,
    file,
    busy,
    rowsRead,
    headers,
    tables,
    patientTable,
    visitTable,
    visitMappings,
    setVisitMappings,
    skipVisits,
    setSkipVisits,
    importsVisits,
    mapping,
    setMapping,
    transforms,
    transformList: transformState.list,
    dismissTransform,
    undoDismiss,
    closeDismissNotice,
    reapplyTransform,
    sampleRows,
    fileRowCount,
    tableSuggestions,
    visitHeaders,
    visitSample,
    visitLinkColumn,
    visitMappingNext,
    visitsInRows,
    setVisitsInRows,
    visitsInRowsOffered,
    visitFile,
    visitFileOffered,
    chooseVisitFile,
    visitLinkKind,
    suggestions,
    setSuggestions,
    detected,
    profileAccepted,
    bannerHidden,
    setBannerHidden,
    valid,
    setValid,
    invalid,
    setInvalid,
    skipped,
    setSkipped,
    totalRows,
    emptyRowsSkipped,
    matches,
    fuzzyDone,
    decisions,
    setDecisions,
    visits,
    changeSet,
    progress,
    duplicateProgress,
    proposedProfileName,
    reset,
    handleFile,
    chooseTables,
    runValidation,
    proceedFromValidation,
    acceptProfile,
    commit,
    diffConfirm,
    saveProfile,
  };
}

export type WizardModel = ReturnType<typeof useImportWizard>;
