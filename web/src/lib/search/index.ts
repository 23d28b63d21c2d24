/** The patient search: the worker protocol, the query classification and the hooks. */

export * from './protocol';
export { parseSearchQuery, type ParsedSearchQuery, type QueryType } from './parseSearchQuery';
export { patientIndexSource, toIndexDocument, type PatientIndexSource } from './patientIndexSource';
export {
  DEDUP_WORKER_ERROR_PREFIX,
  setSearchWorkerFactoryForTests,
  useSearchWorker,
  WORKER_NOT_INITIALIZED,
  type SearchWorkerHandle,
  type SearchWorkerLike,
} from './useSearchWorker';
export { usePatientSearch, SEARCH_DEBOUNCE_MS, type PatientSearchState } from './usePatientSearch';
