// A page that prints views through the UI's print hook, for the printing browser test.
import { createRoot } from 'react-dom/client';
import { Toaster } from 'sonner';
import { initI18n } from '../../src/i18n';
import { usePrintView } from '../../src/lib/print/usePrintView';
import '../../src/index.css';

initI18n();

function Harness() {
  const print = usePrintView();
  return (
    <div>
      <p data-testid="screen-text">on screen</p>
      <button data-testid="print-a" onClick={() => print(<div className="print-page" data-testid="view-a">view A</div>)}>
        A
      </button>
      <button data-testid="print-b" onClick={() => print(<div className="print-page" data-testid="view-b">view B</div>)}>
        B
      </button>
      <Toaster />
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Harness />);
