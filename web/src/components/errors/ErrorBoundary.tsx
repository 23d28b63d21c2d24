/**
 * Catches render errors below it and shows a fallback instead of a blank page. The error is logged
 * and written through logError; nothing is reported off the device. With resetKeys the boundary
 * clears itself when any key changes (compared element by element; a change of length counts).
 */

import { Component, type ErrorInfo, type ReactNode } from 'react';
import { logError } from '../../lib/errorLog';

export interface ErrorBoundaryProps {
  fallback: (reset: () => void) => ReactNode;
  resetKeys?: readonly unknown[];
  children?: ReactNode;
}

interface State {
  error: Error | null;
}

export function resetKeysChanged(a: readonly unknown[] = [], b: readonly unknown[] = []): boolean {
  return a.length !== b.length || a.some((value, i) => !Object.is(value, b[i]));
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const err = error instanceof Error ? error : new Error(String(error));
    console.error('[Morvid]', {
      context: 'ErrorBoundary caught render error',
      error: err.message,
      stack: err.stack,
      componentStack: info.componentStack,
    });
    logError({ level: 'error', message: err.message, stack: err.stack, context: 'ErrorBoundary' });
  }

  componentDidUpdate(previous: ErrorBoundaryProps): void {
    if (this.state.error && resetKeysChanged(previous.resetKeys, this.props.resetKeys)) this.reset();
  }

  reset = (): void => {
    this.setState({ error: null });
  };

  render(): ReactNode {
    return this.state.error ? this.props.fallback(this.reset) : this.props.children;
  }
}
