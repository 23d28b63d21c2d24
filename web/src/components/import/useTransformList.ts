/** The mapping step's transforms: those detected, those the user dismissed, and the undo notice. */

import { useCallback, useMemo, useState } from 'react';
import {
  activeTransforms,
  closeDismissNotice,
  dismissTransform,
  reapplyTransform,
  transformList,
  undoDismiss,
  type TransformListState,
} from '../../lib/import/mappingStep';
import type { ImportTransform } from '../../lib/import/mapping';

export function useTransformList() {
  const [list, setList] = useState<TransformListState>(() => transformList([]));
  const transforms = useMemo(() => activeTransforms(list), [list]);
  const setDetected = useCallback((detected: ImportTransform[]) => setList(transformList(detected)), []);
  const dismiss = useCallback((position: number) => setList((s) => dismissTransform(s, position)), []);
  const undo = useCallback(() => setList(undoDismiss), []);
  const closeNotice = useCallback(() => setList(closeDismissNotice), []);
  const reapply = useCallback((position: number) => setList((s) => reapplyTransform(s, position)), []);
  return { list, transforms, setDetected, dismiss, undo, closeNotice, reapply };
}
