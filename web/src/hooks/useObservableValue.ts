/** The current value of an observable that holds one (a BehaviorSubject), re-rendering on change. */

import { useCallback, useSyncExternalStore } from 'react';
import type { BehaviorSubject } from 'rxjs';

export function useObservableValue<T>(subject: BehaviorSubject<T>): T {
  const subscribe = useCallback(
    (onChange: () => void) => {
      // A BehaviorSubject calls back at once with its current value: nothing changed then.
      let first = true;
      const sub = subject.subscribe(() => {
        if (first) return;
        onChange();
      });
      first = false;
      return () => sub.unsubscribe();
    },
    [subject],
  );
  return useSyncExternalStore(subscribe, () => subject.getValue(), () => subject.getValue());
}
