// The pages in all 14 interface languages at their windows' sizes: no text of a tab,
// button, label or row is cut or runs out of its box. Screenshots of each page in English
// and German stay under the build folder (e2e-artifacts/layout).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { harness, seen, calls, eventually, catalog, artifactDir, UI_LOCALES } from './support.mjs';
import { settingsReplies, HISTORY_FULL, HOTKEY_TAKEN, phase, listening } from './fixtures.mjs';

const h = harness();
before(() => h.start());
after(() => h.stop());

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

async function check(page, what, { vertical = false } = {}) {
  const problems = await page.evaluate(findProblems, vertical);
  assert.deepEqual(problems, [], what);
}

async function shot(page, locale, name) {
  if (SHOTS.has(locale)) await page.screenshot({ path: join(shots, `${name}-${locale}.png`) });
}

const TABS = ['account', 'dictation', 'history', 'hotkey', 'general'];
const PREVIEW = { ticket: 't-1', effects: [{ kind: 'bonus_credits', credits: 500, expires_after_days: 365 }] };

for (const locale of UI_LOCALES) {
  test(`settings in ${locale} at 760 x 460 and at its smallest, 680 x 420`, async () => {
    const page = await h.open('settings', 'settings.html', {
      locale,
      viewport: { width: 760, height: 460 },
      replies: {
        ...settingsReplies({ history: HISTORY_FULL, hotkey: HOTKEY_TAKEN, email: 'a.very.long.address@example-company.com' }),
        preview_promotion: { resolve: PREVIEW },
        send_diagnostic_report: { resolve: 'QF-7K2M-9XQ4' },
        set_autostart: { reject: catalog(locale)['general.autostart_off_in_settings'] },
      },
    });
    await eventually(() => page.evaluate(() => document.getElementById('version').textContent !== ''), 'the page to start');
    for (const viewport of [{ width: 760, height: 460 }, { width: 680, height: 420 }]) {
      await page.setViewportSize(viewport);
      const size = `${viewport.width}x${viewport.height}`;
      for (const tab of TABS) {
        await page.click(`nav button[data-page="${tab}"]`);
        if (tab === 'account') await eventually(() => page.evaluate(() => document.getElementById('quota-n').textContent !== '—'), 'the quota');
        if (tab === 'history') await eventually(async () => (await page.locator('#records li').count()) === 3, 'the records');
        await check(page, `${locale} ${size} ${tab}`);
        if (size === '760x460') await shot(page, locale, `settings-${tab}`);
      }
      // Texts that only show in some states: the armed clear button, the key capture, a
      // refused start at login, a toast.
      await page.click('nav button[data-page="history"]');
      await page.click('#clear-history');
      await check(page, `${locale} ${size} confirm clear`);
      await page.click('nav button[data-page="hotkey"]');
      await page.click('#hotkey');
      await check(page, `${locale} ${size} capturing`);
      await page.keyboard.press('Escape');
      await page.click('nav button[data-page="general"]');
      await page.click('#autostart');
      await eventually(() => page.evaluate(() => document.getElementById('autostart-sub').classList.contains('warn')), 'the refusal');
      await page.click('nav button[data-page="account"]');
      await page.click('#upgrade');
      await check(page, `${locale} ${size} refusal and toast`, { vertical: true });

      await page.click('#promotion-open');
      await page.fill('#promotion-code', 'SPRING-2025');
      await page.click('#promotion-submit');
      await eventually(() => page.evaluate(() => document.getElementById('promotion-status').textContent !== ''), 'the preview');
      await check(page, `${locale} ${size} promotion`, { vertical: true });
      if (size === '760x460') await shot(page, locale, 'settings-promotion');
      await page.click('#promotion-close');

      await page.click('nav button[data-page="general"]');
      await page.click('#report-open');
      await page.click('#report-submit');
      await eventually(() => page.evaluate(() => document.getElementById('report-status').textContent !== ''), 'the report code');
      await check(page, `${locale} ${size} report`, { vertical: true });
      if (size === '760x460') await shot(page, locale, 'settings-report');
      await page.click('#report-close');
      await check(page, `${locale} ${size} report code in its row`);
    }

    // Signed out: the sign-in row.
    for (const [command, reply] of Object.entries(settingsReplies({ signedIn: false }))) {
      await h.host.control('host.reply', { command, ...reply });
    }
    await page.click('nav button[data-page="account"]');
    await eventually(() => page.evaluate(() => !document.getElementById('signin-row').hidden), 'the sign-in row');
    await check(page, `${locale} signed out`);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });

  test(`sign-in in ${locale} at 400 wide, fitted to its page`, async () => {
    const page = await h.open('signin', 'signin.html', {
      locale, viewport: { width: 400, height: 476 },
      replies: { fit_signin_window: { resolve: null }, sign_in_with_google: { hold: true } },
    });
    const [fit] = await seen(h.host, 'fit_signin_window');
    const { height } = fit.args;
    assert.ok(height >= 200 && height <= 900, `${locale}: fitted to ${height}`);
    await page.setViewportSize({ width: 400, height });
    await check(page, `${locale} sign-in`, { vertical: true });
    await shot(page, locale, 'signin');

    // The longest message of the page does not move the buttons.
    const before = await page.evaluate(() => document.getElementById('go').getBoundingClientRect().top);
    await page.click('#google');
    await eventually(() => page.evaluate(() => document.getElementById('msg').textContent !== ''), 'the message');
    await check(page, `${locale} sign-in waiting for the browser`, { vertical: true });
    assert.equal(await page.evaluate(() => document.getElementById('go').getBoundingClientRect().top), before);
    await shot(page, locale, 'signin-browser');
    assert.equal((await calls(h.host, 'fit_signin_window')).length, 1);
  });

  test(`HUD in ${locale} at 480 x 148, every phase`, async () => {
    const texts = catalog(locale);
    const longest = Object.entries(texts).filter(([key]) => key.startsWith('error.'))
      .map(([, text]) => text).sort((a, b) => b.length - a.length)[0];
    const hours = texts['hud.out_of_credits_hours'].replace('{hours}', '23');
    const rows = [
      ['idle', phase('idle'), `${texts['hud.hold']} Ctrl+Alt+Space ${texts['hud.speak']}`],
      ['idle-press', phase('idle', { releaseEdge: false }), `${texts['hud.press_once']} Ctrl+Alt+Space ${texts['hud.start']}`],
      ['listening', listening(65_000, { releaseEdge: false }), texts['hud.press_again_to_end']],
      ['ending', listening(113_000, { remaining: 7 }), texts['hud.release_to_end']],
      ['working', phase('working'), texts['hud.wait']],
      ['not-signed-in', phase('not-signed-in'), texts['hud.signed_out_hint']],
      ['failed', phase('failed', { detail: longest }), longest],
      ['out-of-credits', phase('out-of-credits', { detail: hours }), hours],
    ];
    const page = await h.open('hud', 'index.html', { locale, viewport: { width: 480, height: 148 },
      replies: { current_phase: { resolve: rows[0][1] } } });
    for (const [name, payload, hint] of rows) {
      await h.host.control('host.reply', { command: 'current_phase', resolve: payload });
      await eventually(() => page.evaluate(([want, text]) => document.getElementById('hud').dataset.phase === want
        && document.getElementById('hint').textContent === text, [payload.phase, hint]), `${locale} ${name}`);
      await check(page, `${locale} HUD ${name}`, { vertical: true });
      const card = await page.evaluate(() => {
        const r = document.getElementById('hud').getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      });
      assert.ok(card.top >= 0 && card.bottom <= 148 && card.left >= 0 && card.right <= 480, `${locale} ${name}: ${JSON.stringify(card)}`);
      await shot(page, locale, `hud-${name}`);
    }
  });
}
