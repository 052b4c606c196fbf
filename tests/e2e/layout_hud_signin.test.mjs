// The sign-in page and the HUD in all 14 interface languages at their windows' sizes.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { harness, seen, calls, eventually, catalog, UI_LOCALES } from './support.mjs';
import { phase, listening } from './fixtures.mjs';
import { check, shot } from './layout.mjs';

const h = harness();
before(() => h.start());
after(() => h.stop());

// The page's own messages; its commands reject with the catalog's error texts.
const SIGNIN_MESSAGES = ['signin.need_email', 'signin.code_sent', 'signin.need_both', 'signin.signing_in',
  'signin.opening_browser'];

// Where the page's buttons are, the reopen button below the message among them.
function buttons(page) {
  return page.evaluate(() => ['google', 'apple', 'send', 'go', 'reopen'].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return [id, r.top, r.bottom];
  }));
}

// Fitted in Chinese, then the interface language becomes German in Settings while the window
// is open: the core's texts come in German from then on, so the page takes its texts in it,
// makes room for its messages anew and fits the window again. Every German message then
// fits: nothing scrolls, and the buttons stay where they are, inside the window.
test('sign-in fitted in zh-CN makes room for German messages after a change of language', async () => {
  const page = await h.open('signin', 'signin.html', {
    locale: 'zh-CN', viewport: { width: 400, height: 476 }, replies: { fit_signin_window: { resolve: null } },
  });
  const [first] = await seen(h.host, 'fit_signin_window');
  await page.setViewportSize({ width: 400, height: first.args.height });

  await h.host.control('host.ui', { locale: 'de' });
  await h.host.control('host.page_event', { label: 'signin', event: 'ui-language-changed' });
  const fits = await seen(h.host, 'fit_signin_window', 2);
  const { height } = fits[1].args;
  assert.ok(height >= 200 && height <= 900, `fitted again to ${height}`);
  await page.setViewportSize({ width: 400, height });
  const texts = catalog('de');
  assert.equal(await page.evaluate(() => document.getElementById('go').textContent), texts['signin.submit']);
  const placed = await buttons(page);
  for (const key of [...SIGNIN_MESSAGES, ...Object.keys(texts).filter((k) => k.startsWith('error.'))]) {
    await page.evaluate(([text]) => say(text, true), [texts[key]]);
    await check(page, `de after zh-CN saying ${key}`, { vertical: true });
    const scrolls = await page.evaluate(() => document.scrollingElement.scrollHeight > innerHeight);
    assert.equal(scrolls, false, `${key}: the page scrolls`);
    assert.deepEqual(await buttons(page), placed, `${key}: the buttons moved`);
  }
});

for (const locale of UI_LOCALES) {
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

    // The browser round's message does not move the buttons.
    const before = await buttons(page);
    await page.click('#google');
    await eventually(() => page.evaluate(() => document.getElementById('msg').textContent !== ''), 'the message');
    await check(page, `${locale} sign-in waiting for the browser`, { vertical: true });
    assert.deepEqual(await buttons(page), before);
    await shot(page, locale, 'signin-browser');
    assert.equal((await calls(h.host, 'fit_signin_window')).length, 1);

    // Nor does any other message the page can show, as a progress note or as an error: each
    // fits the fitted window without scrolling it.
    const texts = catalog(locale);
    const messages = [...SIGNIN_MESSAGES, ...Object.keys(texts).filter((key) => key.startsWith('error.'))];
    for (const key of messages) {
      for (const bad of [false, true]) {
        await page.evaluate(([text, isError]) => say(text, isError), [texts[key], bad]);
        await check(page, `${locale} sign-in saying ${key}`, { vertical: true });
        const scrolls = await page.evaluate(() => document.scrollingElement.scrollHeight > innerHeight);
        assert.equal(scrolls, false, `${locale} ${key}: the page scrolls`);
        assert.deepEqual(await buttons(page), before, `${locale} ${key}: the buttons moved`);
      }
    }
    await page.evaluate(([text]) => say(text, true), [texts['error.credential_store']]);
    await shot(page, locale, 'signin-keyring-error');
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
