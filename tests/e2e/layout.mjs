// The layout checks of the pages in the 14 interface languages: no text of a tab, button,
// label or row is cut or runs out of its box. Screenshots of each page in English and
// German stay under the build folder (e2e-artifacts/layout).

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifactDir } from './support.mjs';

const SHOTS = new Set(['en', 'de']);
const shots = artifactDir('layout');

// Every visible text box of the page, measured with words kept whole: a box narrower than
// its longest word, or than its text, shows as an overflow. Boxes must also lie inside the
// box they belong to and inside the window.
function findProblems(checkVertical) {
  const TEXT = 'nav button, h1, h2, p, label, button, select, .title, .sub, .lede, .empty, #quota-n, #quota-total, '
    + '#state, #hint, #clock, #msg, .divider span, .status, #toast, .record-foot span';
  const CONTAINERS = '.row, nav, dialog, #hud, .wrap, main, .quota, .banner, .record-foot, .actions, .label-line, .head, form, li';
  const problems = [];
  const describe = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string'
    ? `.${el.className.split(' ')[0]}` : ''} "${(el.textContent || el.value || '').trim().slice(0, 40)}"`;
  for (const el of document.querySelectorAll(TEXT)) {
    if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
    if (el.closest('dialog') && !el.closest('dialog').open) continue;
    const saved = [el.style.overflowWrap, el.style.maxWidth];
    el.style.overflowWrap = 'normal';
    const rect = el.getBoundingClientRect();
    if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) problems.push(`${describe(el)} overflows its width`);
    if (el.clientHeight > 0 && el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== 'visible') {
      problems.push(`${describe(el)} overflows its height`);
    }
    if (el.tagName === 'SELECT') {
      el.style.maxWidth = 'none';
      const natural = el.getBoundingClientRect().width;
      if (natural > rect.width + 1) problems.push(`${describe(el)} is cut (${natural} > ${rect.width})`);
    }
    el.style.overflowWrap = saved[0];
    el.style.maxWidth = saved[1];
    const box = el.parentElement && el.parentElement.closest(CONTAINERS);
    if (box) {
      const outer = box.getBoundingClientRect();
      if (rect.left < outer.left - 1 || rect.right > outer.right + 1) problems.push(`${describe(el)} leaves ${describe(box)}`);
    }
    if (rect.left < -1 || rect.right > innerWidth + 1) problems.push(`${describe(el)} leaves the window`);
    // What scrolls with the settings page's main panel may lie outside the window.
    const scrolls = el.closest('main') && !el.closest('dialog');
    if (checkVertical && !scrolls && (rect.top < -1 || rect.bottom > innerHeight + 1)) {
      problems.push(`${describe(el)} leaves the window`);
    }
  }
  return problems;
}

export async function check(page, what, { vertical = false } = {}) {
  const problems = await page.evaluate(findProblems, vertical);
  assert.deepEqual(problems, [], what);
}

export async function shot(page, locale, name) {
  if (SHOTS.has(locale)) await page.screenshot({ path: join(shots, `${name}-${locale}.png`) });
}

