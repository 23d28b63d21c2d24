/** The spinner of the pairing screens (the border follows the text colour). */

export function Spinner({ className = 'size-4' }: { className?: string }) {
  return <span className={`${className} inline-block animate-spin rounded-full border-2 border-current border-t-transparent`} aria-hidden="true" />;
}
