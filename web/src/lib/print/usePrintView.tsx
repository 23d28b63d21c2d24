/**
 * Prints one view: the view is mounted in "print-root" (the print style sheet shows only that
 * element), then the shell prints the window, or the browser's print runs outside the shell.
 * Each print replaces the view printed before it, so at most one printed view exists at a time.
 * A print answers a function that removes its view if it is still the printed one: a screen that
 * printed a secret (the recovery key) takes it out of the page when it closes.
 */

import { useCallback, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { toast } from 'sonner';
import { i18n } from '../../i18n';
import { invoke, isDesktopShell } from '../desktop';
import { errorMessage, logWarn } from '../log';

export const PRINT_ROOT_ID = 'print-root';

interface PrintedView {
  root: Root;
  container: HTMLElement;
  created: boolean;
}

// One printed view per page: the print style sheet knows exactly one print root.
let printed: PrintedView | null = null;

function clearPrintedView() {
  if (!printed) return;
  const { root, container, created } = printed;
  printed = null;
  root.unmount();
  if (created) container.remove();
}

function printNow(): Promise<void> {
  if (isDesktopShell()) return invoke<void>('print_webview');
  window.print();
  return Promise.resolve();
}

export type ForgetPrintedView = () => void;

export function printView(element: ReactNode): ForgetPrintedView {
  clearPrintedView();
  let container = document.getElementById(PRINT_ROOT_ID);
  const created = !container;
  if (!container) {
    container = document.createElement('div');
    container.id = PRINT_ROOT_ID;
    document.body.appendChild(container);
  }
  const root = createRoot(container);
  flushSync(() => root.render(element));
  const view: PrintedView = { root, container, created };
  printed = view;
  requestAnimationFrame(() => {
    printNow().catch((err: unknown) => {
      logWarn({ context: 'print', action: 'print-dialog-failed', error: errorMessage(err) });
      toast.error(i18n.t('print.failed'));
    });
  });
  // Deferred: a screen calls it while it unmounts, and a root is not unmounted inside another's commit.
  return () => {
    setTimeout(() => {
      if (printed === view) clearPrintedView();
    }, 0);
  };
}

const NOTHING_PRINTED: ForgetPrintedView = () => undefined;

export function usePrintView(): (element: ReactNode) => ForgetPrintedView {
  return useCallback((element: ReactNode) => {
    try {
      return printView(element);
    } catch (err) {
      logWarn({ context: 'print', action: 'print-dialog-failed', error: errorMessage(err) });
      toast.error(i18n.t('print.failed'));
      return NOTHING_PRINTED;
    }
  }, []);
}
