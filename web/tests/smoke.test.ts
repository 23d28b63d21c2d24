import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';

describe('index.html', () => {
  it('declares Arabic, right-to-left', () => {
    const html = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
    expect(html).toContain('lang="ar"');
    expect(html).toContain('dir="rtl"');
    expect(html).toContain('<title>Morvid Clinic</title>');
  });
});
