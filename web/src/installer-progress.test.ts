// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyNoticeLocale, noticeLocale, startNotice } from './installer-progress';

function page(): Document {
  const doc = document.implementation.createHTMLDocument('Morvid');
  doc.body.innerHTML =
    '<h1 id="title">Update installed</h1><p id="subtitle">Open Morvid to complete the database upgrade.</p>';
  return doc;
}

describe('post-update notice page', () => {
  afterEach(() => vi.useRealTimers());

  it('chooses Arabic only for an Arabic preferred language', () => {
    expect(noticeLocale('ar')).toBe('ar');
    expect(noticeLocale('ar-SY')).toBe('ar');
    expect(noticeLocale('en-US')).toBe('en');
    expect(noticeLocale('fr')).toBe('en');
    expect(noticeLocale('')).toBe('en');
    expect(noticeLocale(undefined)).toBe('en');
  });

  it('sets the direction and both texts of the locale', () => {
    const doc = page();
    applyNoticeLocale(doc, 'ar');
    expect(doc.documentElement.dir).toBe('rtl');
    expect(doc.getElementById('title')?.textContent).toBe('تم تثبيت التحديث');
    expect(doc.getElementById('subtitle')?.textContent).toBe('افتح Morvid لإكمال ترقية قاعدة البيانات.');
    applyNoticeLocale(doc, 'en');
    expect(doc.documentElement.dir).toBe('ltr');
    expect(doc.getElementById('title')?.textContent).toBe('Update installed');
    expect(doc.getElementById('subtitle')?.textContent).toBe('Open Morvid to complete the database upgrade.');
  });

  it('tolerates a page without the two elements', () => {
    const doc = document.implementation.createHTMLDocument('Morvid');
    expect(() => applyNoticeLocale(doc, 'ar')).not.toThrow();
    expect(doc.documentElement.dir).toBe('rtl');
  });

  it('asks to close its window after 3 s', () => {
    vi.useFakeTimers();
    const close = vi.fn();
    const doc = page();
    const win = {
      document: doc,
      navigator: { language: 'ar' },
      setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
      close,
    } as unknown as Window;
    startNotice(win);
    expect(doc.documentElement.dir).toBe('rtl');
    vi.advanceTimersByTime(2999);
    expect(close).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(close).toHaveBeenCalledTimes(1);
  });
});
