/**
 * The migration dialog shown before the application when collections need migrating (with its
 * pre-migration backup). It arrives with the migration engine; until then it only waits.
 */

import type { ClinicDatabase } from '../../db';
import { BootInitializing } from '../boot/BootStatus';

export interface MigrationDialogProps {
  db: ClinicDatabase;
  collections: { name: string }[];
  clinicPassword: string;
  onComplete: () => void;
}

export function MigrationDialog(_props: MigrationDialogProps) {
  return <BootInitializing />;
}
