// The post-update notice: a small window shown for a few seconds at the first start after an
// update. No translation framework runs here, so the page carries its own two texts.

export type NoticeLocale = 'ar' | 'en';

export const NOTICE_TEXTS: Record<NoticeLocale, { title: string; subtitle: string }> = {
  en: { title: 'Update installed', subtitle: 'Open Morvid to complete the database upgrade.' },
  ar: { title: 'تم تثبيت التحديث', subtitle: 'افتح Morvid لإكمال ترقية قاعدة البيانات.' },
};

export const NOTICE_CLOSE_AFTER_MS = 3000;

export function noticeLocale(language: string | undefined | null): NoticeLocale {
  return language?.toLowerCase().startsWith('ar') ? 'ar' : 'en';
}

export function applyNoticeLocale(doc: Document, locale: NoticeLocale): void {
  doc.documentElement.dir = locale === 'ar' ? 'rtl' : 'ltr';
  doc.documentElement.lang = locale;
  const texts = NOTICE_TEXTS[locale];
  const title = doc.getElementById('title');
  if (title) title.textContent = texts.title;
  const subtitle = doc.getElementById('subtitle');
  if (subtitle) subtitle.textContent = texts.subtitle;
}

// The native side closes the window at the latest 3.5 s after opening it; the page asks first.
export function startNotice(win: Window): void {
  applyNoticeLocale(win.document, noticeLocale(win.navigator.language));
  win.setTimeout(() => win.close(), NOTICE_CLOSE_AFTER_MS);
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') startNotice(window);
