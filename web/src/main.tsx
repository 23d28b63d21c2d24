/**
 * The page's entry, in its fixed start-up order (the pre-paint script of index.html already applied
 * font size and contrast): translations and document language, console forwarding then the Ed25519
 * probe (not awaited), validator messages, persistent storage, preferences again, then the root.
 */

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { DatabaseProvider } from './components/boot/DatabaseProvider';
import { initI18n } from './i18n';
import { applyContrast, initContrastMediaListener } from './lib/accessibility/contrast';
import { applyFontSize } from './lib/accessibility/fontSize';
import { forwardConsoleToLog } from './lib/forwardConsoleToLog';
import { routeValidatorMessages } from './lib/locale/validatorMessages';
import { requestPersistentStorage } from './lib/persistentStorage';
import { probeEd25519Support } from './lib/probeEd25519';
import './index.css';

initI18n();
void forwardConsoleToLog()
  .catch(() => undefined)
  .then(probeEd25519Support)
  .catch(() => undefined);
routeValidatorMessages();
void requestPersistentStorage();
applyFontSize();
applyContrast();
initContrastMediaListener();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <DatabaseProvider>
        <App />
      </DatabaseProvider>
    </StrictMode>,
  );
}
