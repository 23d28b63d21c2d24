/**
 * The sync chip's label in words, for the chip and its popover: the label's key with its counts
 * written in the language's number forms.
 */

import { useTranslation } from 'react-i18next';
import { useCountParams } from './countText';
import type { SyncChipLabel } from './syncChipLabel';

export function useLabelText(): (label: SyncChipLabel) => string {
  const { t } = useTranslation();
  const counted = useCountParams();
  return (label) => t(label.key, label.params?.count !== undefined ? { ...label.params, ...counted(label.params.count) } : label.params);
}
