/**
 * The Arabic calendar's view title with the clinic's own month names: whichever spelling of the
 * view's month the platform wrote (Egyptian, Levantine or Maghrebi), the first one found in the
 * title becomes the Levantine long name. A title with none of them is kept.
 */

import { formatMonth } from '../locale/months';

/** The spellings looked for, per month (January first), in the order they are tried. */
export const ARABIC_MONTH_SPELLINGS: readonly (readonly string[])[] = [
  ['يناير', 'كانون الثاني', 'جانفي'],
  ['فبراير', 'شباط', 'فيفري'],
  ['مارس', 'آذار'],
  ['أبريل', 'إبريل', 'نيسان', 'أفريل'],
  ['مايو', 'ماي', 'أيار'],
  ['يونيو', 'يونيه', 'جوان', 'حزيران'],
  ['يوليو', 'يوليه', 'جويلية', 'تموز'],
  ['أغسطس', 'غشت', 'أوت', 'آب'],
  ['سبتمبر', 'شتنبر', 'أيلول'],
  ['أكتوبر', 'تشرين الأول'],
  ['نوفمبر', 'نونبر', 'تشرين الثاني'],
  ['ديسمبر', 'دجنبر', 'كانون الأول'],
];

export function localizeCalendarTitle(title: string, firstDay: Date): string {
  const month = firstDay.getMonth();
  const spelling = ARABIC_MONTH_SPELLINGS[month].find((s) => title.includes(s));
  return spelling ? title.replace(spelling, formatMonth(month, 'long')) : title;
}
