/**
 * The version of this build of the UI, compiled in from the package manifest (the desktop shell
 * reports the same text for its own build). Backups record it so that a reader can tell files
 * written before clock stamps existed.
 */

import { version } from '../../package.json';

export const APP_VERSION: string = version;
