/**
 * A group of selectable cards that behaves as a radio group: only the selected card is in the tab
 * order; down and the reading-direction arrow move forward, up and the other arrow back (wrapping),
 * Home and End jump to the ends, Space or Enter selects; the focus follows the selection.
 */

import { useRef, type KeyboardEvent, type ReactNode } from 'react';
import { useDirection } from '../../i18n/hooks';

export interface RadioCardOption<T extends string> {
  value: T;
  content: ReactNode;
}

export interface RadioCardGroupProps<T extends string> {
  label: string;
  value: T;
  options: readonly RadioCardOption<T>[];
  onChange: (value: T) => void;
  className?: string;
  cardClassName?: string;
  testId?: string;
}

/** The index a key moves to from the current one, or null for keys the group does not handle. */
export function radioKeyTarget(key: string, index: number, count: number, dir: 'rtl' | 'ltr'): number | null {
  const forwardArrow = dir === 'rtl' ? 'ArrowLeft' : 'ArrowRight';
  const backArrow = dir === 'rtl' ? 'ArrowRight' : 'ArrowLeft';
  if (key === 'ArrowDown' || key === forwardArrow) return (index + 1) % count;
  if (key === 'ArrowUp' || key === backArrow) return (index - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  if (key === ' ' || key === 'Enter') return index;
  return null;
}

export function RadioCardGroup<T extends string>(props: RadioCardGroupProps<T>) {
  const { label, value, options, onChange, className = '', cardClassName = '', testId } = props;
  const dir = useDirection();
  const refs = useRef<(HTMLDivElement | null)[]>([]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>, index: number) => {
    const target = radioKeyTarget(event.key, index, options.length, dir);
    if (target === null) return;
    event.preventDefault();
    onChange(options[target].value);
    refs.current[target]?.focus();
  };

  return (
    <div role="radiogroup" aria-label={label} className={className} data-testid={testId}>
      {options.map((option, index) => {
        const selected = option.value === value;
        return (
          <div
            key={option.value}
            ref={(el) => {
              refs.current[index] = el;
            }}
            role="radio"
            aria-checked={selected}
            tabIndex={selected ? 0 : -1}
            data-value={option.value}
            onClick={() => onChange(option.value)}
            onKeyDown={(e) => onKeyDown(e, index)}
            className={`cursor-pointer rounded-lg border-2 p-4 transition-colors focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none ${
              selected ? 'border-primary bg-primary/5' : 'border-border hover:border-primary/50'
            } ${cardClassName}`}
          >
            {option.content}
          </div>
        );
      })}
    </div>
  );
}
