// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const indexHtml = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../index.html'), 'utf8');
const inlineScripts = [...indexHtml.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

function runPrePaintScript() {
  new Function(inlineScripts[0])();
}

function resetDocument() {
  document.documentElement.removeAttribute('style');
  document.documentElement.removeAttribute('data-contrast');
}

async function freshStores() {
  vi.resetModules();
  const fontSize = await import('../../src/lib/accessibility/fontSize');
  const contrast = await import('../../src/lib/accessibility/contrast');
  const numbering = await import('../../src/lib/preferences/numberingSystem');
  return { ...fontSize, ...contrast, ...numbering };
}

beforeEach(() => {
  localStorage.clear();
  resetDocument();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('index.html', () => {
  it('holds exactly one inline script, the pre-paint script', () => {
    expect(inlineScripts).toHaveLength(1);
    expect(indexHtml.match(/<script\b/g)).toHaveLength(2);
    expect(inlineScripts[0]).toContain('morvid:font-size');
  });
});

describe('pre-paint script and stores agree', () => {
  it.each([
    [null, null, '16px', null],
    ['normal', 'auto', '16px', null],
    ['large', 'on', '20px', 'on'],
    ['xl', 'off', '24px', 'off'],
    ['XL', 'ON', '16px', null],
    ['constructor', 'toString', '16px', null],
  ])('font size %s, contrast %s', async (size, contrast, px, attr) => {
    if (size !== null) localStorage.setItem('morvid:font-size', size);
    if (contrast !== null) localStorage.setItem('morvid:contrast', contrast);
    runPrePaintScript();
    const painted = [document.documentElement.style.getPropertyValue('--font-size-root'), document.documentElement.getAttribute('data-contrast')];
    expect(painted).toEqual([px, attr]);

    resetDocument();
    const stores = await freshStores();
    stores.applyFontSize();
    stores.applyContrast();
    expect([document.documentElement.style.getPropertyValue('--font-size-root'), document.documentElement.getAttribute('data-contrast')]).toEqual(painted);
    // Unknown values are not rewritten.
    expect(localStorage.getItem('morvid:font-size')).toBe(size);
  });

  it('does nothing when local storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    runPrePaintScript();
    expect(document.documentElement.getAttribute('style')).toBeNull();
  });
});

describe('preference stores', () => {
  it('migrate the legacy numbering values and write the new one back', async () => {
    localStorage.setItem('morvid-number-format', 'western');
    let stores = await freshStores();
    expect(stores.getNumberingSystem()).toBe('latn');
    expect(localStorage.getItem('morvid-number-format')).toBe('latn');

    localStorage.setItem('morvid-number-format', 'arabic');
    stores = await freshStores();
    expect(stores.getNumberingSystem()).toBe('arab');
    expect(localStorage.getItem('morvid-number-format')).toBe('arab');

    localStorage.setItem('morvid-number-format', 'Western');
    stores = await freshStores();
    expect(stores.getNumberingSystem()).toBe('latn');
    expect(localStorage.getItem('morvid-number-format')).toBe('Western');
  });

  it('apply at once, store, and notify subscribers', async () => {
    const stores = await freshStores();
    const seen: string[] = [];
    const off = stores.fontSizeStore.subscribe(() => seen.push(stores.fontSizeStore.get()));
    stores.setFontSizePreference('large');
    expect(document.documentElement.style.getPropertyValue('--font-size-root')).toBe('20px');
    expect(localStorage.getItem('morvid:font-size')).toBe('large');
    stores.setContrastPreference('on');
    expect(document.documentElement.getAttribute('data-contrast')).toBe('on');
    stores.setContrastPreference('auto');
    expect(document.documentElement.hasAttribute('data-contrast')).toBe(false);
    expect(localStorage.getItem('morvid:contrast')).toBe('auto');
    off();
    stores.setFontSizePreference('normal');
    expect(seen).toEqual(['large']);
  });

  it('keep a value whose write fails for this run, and log', async () => {
    const stores = await freshStores();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    stores.setNumberingSystem('arab');
    expect(stores.getNumberingSystem()).toBe('arab');
    expect(warn).toHaveBeenCalledWith('[Morvid]', { context: 'preference-store.setNumberingSystem', message: 'Failed to persist preference' });
    stores.setFontSizePreference('xl');
    expect(document.documentElement.style.getPropertyValue('--font-size-root')).toBe('24px');
    expect(warn).toHaveBeenCalledWith('[Morvid]', { context: 'font-size-store.setFontSizePreference', message: 'Failed to persist preference' });
  });

  it('use the default and log when local storage cannot be read', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const stores = await freshStores();
    expect(stores.contrastStore.get()).toBe('auto');
    expect(warn).toHaveBeenCalledWith('[Morvid]', { context: 'contrast-store.readAndMigrate', message: 'localStorage unavailable, using default' });
    expect(warn).toHaveBeenCalledWith('[Morvid]', { context: 'font-size-store.readAndMigrate', message: 'localStorage unavailable, using default' });
  });

  it('re-apply an "auto" contrast when the system wish changes, with one listener at a time', async () => {
    const listeners = new Set<() => void>();
    window.matchMedia = vi.fn().mockReturnValue({
      addEventListener: (_: string, l: () => void) => listeners.add(l),
      removeEventListener: (_: string, l: () => void) => listeners.delete(l),
    });
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const stores = await freshStores();
    stores.initContrastMediaListener();
    stores.initContrastMediaListener();
    expect(listeners.size).toBe(1);
    expect(info).toHaveBeenCalledWith('[Morvid]', {
      context: 'contrast-store.initContrastMediaListener',
      message: 'registered prefers-contrast:more listener',
    });
    document.documentElement.setAttribute('data-contrast', 'on');
    [...listeners][0]();
    expect(document.documentElement.hasAttribute('data-contrast')).toBe(false);
  });
});
