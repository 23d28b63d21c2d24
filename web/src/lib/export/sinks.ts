/**
 * Where an export goes: in the desktop program, a file the user picked in the shell's save dialog,
 * written as it is produced; in a plain browser, a download assembled from the written parts.
 */

import { dialog, fs, isDesktopShell, type FileHandle } from '../desktop';
import type { ExportFormat } from './exportClinic';
import type { ByteSink } from './zipStream';

export interface ExportSink extends ByteSink {
  close(): Promise<void>;
  abort(): Promise<void>;
}

const MIME: Record<ExportFormat, string> = {
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  csv: 'text/csv;charset=utf-8',
};

export function exportFileName(format: ExportFormat, now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `morvid-export-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.${format}`;
}

// Writes to the shell go in pieces of about a megabyte: fewer bridge calls, bounded memory.
const FLUSH_BYTES = 1 << 20;

class ShellFileSink implements ExportSink {
  private parts: Uint8Array[] = [];
  private held = 0;
  constructor(private readonly file: FileHandle) {}
  async write(bytes: Uint8Array): Promise<void> {
    this.parts.push(bytes);
    this.held += bytes.length;
    if (this.held >= FLUSH_BYTES) await this.flush();
  }
  private async flush(): Promise<void> {
    if (this.held === 0) return;
    const joined = new Uint8Array(this.held);
    let at = 0;
    for (const p of this.parts) {
      joined.set(p, at);
      at += p.length;
    }
    this.parts = [];
    this.held = 0;
    await this.file.write(joined);
  }
  async close(): Promise<void> {
    await this.flush();
    await this.file.close();
  }
  async abort(): Promise<void> {
    this.parts = [];
    await this.file.close().catch(() => undefined);
  }
}

class DownloadSink implements ExportSink {
  private parts: BlobPart[] = [];
  constructor(private readonly name: string, private readonly type: string) {}
  async write(bytes: Uint8Array): Promise<void> {
    this.parts.push(bytes.slice());
  }
  async close(): Promise<void> {
    const url = URL.createObjectURL(new Blob(this.parts, { type: this.type }));
    this.parts = [];
    const a = document.createElement('a');
    a.href = url;
    a.download = this.name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }
  async abort(): Promise<void> {
    this.parts = [];
  }
}

/** Asks where the export goes; null when the user cancelled the dialog. */
export async function openExportSink(format: ExportFormat, title: string): Promise<ExportSink | null> {
  const name = exportFileName(format);
  if (!isDesktopShell()) return new DownloadSink(name, MIME[format]);
  const path = await dialog.save({ title, defaultPath: name, filters: [{ name: format.toUpperCase(), extensions: [format] }] });
  if (!path) return null;
  return new ShellFileSink(await fs.open(path, { write: true, create: true, truncate: true }));
}
