// The texts a screen shows in the wrong language or the wrong digits, for the unit tests (jsdom)
// and the desktop suites (WebKitGTK, where the function's source is run in the page). It reads the
// visible text nodes and the labels people read (placeholder, title, aria-label, alt) and reports:
// - in Arabic: Latin words that are not allowed names (Morvid, CSV, ...); with Arabic-Indic
//   numbering every ASCII digit, with Western numbering every Arabic-Indic digit;
// - in English: Arabic letters and Arabic-Indic digits.
// Left out: texts that are the clinic's own data (names typed in the test); subtrees marked
// translate="no" (identifiers shown verbatim: clinic and device ids, addresses, versions, file
// names); subtrees whose lang names another language (the language toggle, the accessibility
// previews); samples of a digit system (data-numbering-sample); digits joined to a Latin name
// ("AES-256", "PBKDF2"). The function is self-contained: its source is sent to the page as it stands.

/**
 * @param {Element} root
 * @param {{ language: 'ar' | 'en', numbering: 'arab' | 'latn', allowedWords?: string[], dataTexts?: string[], layout?: boolean }} options
 *   layout: skip elements the page does not lay out (only where there is a layout engine).
 * @returns {{ text: string, found: string, where: string }[]}
 */
export function auditScreenTexts(root, options) {
  const { language, numbering, allowedWords = [], dataTexts = [], layout = false } = options;
  const allowed = new Set(allowedWords.map((w) => w.toLowerCase()));
  const data = [...dataTexts].filter(Boolean).sort((a, b) => b.length - a.length);
  const findings = [];
  const skipTags = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'SVG', 'svg', 'CODE', 'KBD']);

  const where = (el) => {
    for (let e = el; e && e !== root.parentElement; e = e.parentElement) {
      const id = e.getAttribute && e.getAttribute('data-testid');
      if (id) return id;
    }
    return el && el.tagName ? el.tagName.toLowerCase() : '?';
  };
  const excluded = (el) => {
    for (let e = el; e; e = e.parentElement) {
      if (skipTags.has(e.tagName)) return true;
      if (e.getAttribute('translate') === 'no') return true;
      if (e.hasAttribute('data-numbering-sample')) return true;
      const lang = e.getAttribute('lang');
      if (lang && e !== root && !lang.startsWith(language)) return true;
      if (e.hidden) return true;
      if (layout && typeof e.checkVisibility === 'function' && !e.checkVisibility({ visibilityProperty: true })) return true;
      if (e === root) break;
    }
    return false;
  };
  const strip = (text) => {
    let t = text;
    for (const d of data) t = t.split(d).join(' ');
    // A Latin name with its digits ("AES-256", "UTF-8", "PBKDF2") is judged as a word alone.
    return t.replace(/([A-Za-z])-?[0-9]+/g, '$1');
  };
  const check = (raw, el) => {
    const text = strip(raw);
    if (!text.trim()) return;
    const report = (found) => findings.push({ text: raw.trim().slice(0, 160), found, where: where(el) });
    if (language === 'ar') {
      const latin = (text.match(/[A-Za-z]+/g) || []).filter((w) => !allowed.has(w.toLowerCase()));
      if (latin.length > 0) report(`latin: ${latin.join(' ')}`);
      if (numbering === 'arab' && /[0-9]/.test(text)) report('ascii digits');
      if (numbering === 'latn' && /[\u0660-\u0669]/.test(text)) report('arabic-indic digits');
    } else {
      if (/[\u0600-\u065F\u066A-\u06FF]/.test(text)) report('arabic letters');
      if (/[\u0660-\u0669]/.test(text)) report('arabic-indic digits');
    }
  };

  const doc = root.ownerDocument || root;
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || excluded(el)) continue;
    check(node.nodeValue || '', el);
  }
  for (const el of root.querySelectorAll('[placeholder], [title], [aria-label], img[alt]')) {
    if (excluded(el)) continue;
    for (const attr of ['placeholder', 'title', 'aria-label', 'alt']) {
      const value = el.getAttribute(attr);
      if (value) check(value, el);
    }
  }
  return findings;
}
