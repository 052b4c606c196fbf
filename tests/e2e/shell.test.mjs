// The shell the three pages share: texts from the core's bundle before anything else,
// the three ways of binding a text, placeholders, and a start that stops without texts.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, harness, seen, settle, calls, eventually, catalog } from './support.mjs';
import { settingsReplies, phase } from './fixtures.mjs';

const h = harness();
before(() => h.start());
after(() => h.stop());

const PAGES = [
  { label: 'hud', file: 'index.html', replies: { current_phase: { resolve: phase('idle') } } },
  { label: 'settings', file: 'settings.html', replies: settingsReplies() },
  { label: 'signin', file: 'signin.html', replies: { fit_signin_window: { resolve: null } } },
];

const HAN = /\p{Script=Han}/u;
const zh = catalog('zh-CN');

test('the three pages carry the same shell', () => {
  const shells = PAGES.map(({ file }) => {
    const text = readFileSync(join(ROOT, 'pages', file), 'utf8');
    const start = text.indexOf('/* page shell: the same in every page */');
    const end = text.indexOf('/* end of page shell */');
    assert.ok(start > 0 && end > start, file);
    return text.slice(start, end);
  });
  assert.equal(shells[1], shells[0]);
  assert.equal(shells[2], shells[0]);
});

test('in English no Chinese text is left once the texts are bound, window titles included', async () => {
  const en = catalog('en');
  const titles = { hud: 'Quillfen', settings: en['window.settings'], signin: en['window.signin'] };
  for (const { label, file, replies } of PAGES) {
    const page = await h.open(label, file, { replies });
    await eventually(async () => (await page.evaluate(() => document.documentElement.lang)) === 'en', `${file} in English`);
    const left = await page.evaluate(() => [document.title,
      ...[...document.querySelectorAll('[data-i18n], [data-i18n-html], [data-i18n-attr]')].map((el) =>
        `${el.textContent} ${el.getAttribute('placeholder') ?? ''}`)]);
    assert.deepEqual(left.filter((text) => HAN.test(text)), [], file);
    assert.equal(await page.title(), titles[label], file);
    assert.deepEqual(await page.evaluate(() => window.__violations), [], file);
  }
});

test('data-i18n shows markup as text, data-i18n-html renders it, data-i18n-attr sets the attribute', async () => {
  const strings = {
    ...catalog('en'),
    'hud.ready': 'A <b>bold</b> word',
    'hotkey.manual_body': 'Bind <b>this</b> key',
    'signin.code_placeholder': 'six <b>digits</b>',
  };
  const bundle = { locale: 'en', setting: 'en', system: 'system', languages: [], strings };

  const hud = await h.open('hud', 'index.html', { replies: { ui_bundle: { resolve: bundle }, current_phase: { hold: true } } });
  await eventually(async () => (await hud.textContent('#state')) === 'A <b>bold</b> word', 'the literal title');
  assert.equal(await hud.locator('#state b').count(), 0);

  const settings = await h.open('settings', 'settings.html', { replies: { ...settingsReplies(), ui_bundle: { resolve: bundle } } });
  await eventually(async () => (await settings.locator('#manual-body b').count()) === 1, 'the bold word');
  assert.equal(await settings.textContent('#manual-body'), 'Bind this key');

  const signin = await h.open('signin', 'signin.html', { replies: { ui_bundle: { resolve: bundle }, fit_signin_window: { resolve: null } } });
  await eventually(async () => (await signin.getAttribute('#code', 'placeholder')) === 'six <b>digits</b>', 'the placeholder');
});

test('placeholders are filled once, with the value as typed', async () => {
  for (const { label, file, replies } of PAGES) {
    const page = await h.open(label, file, { replies });
    await eventually(async () => (await page.evaluate(() => document.documentElement.lang)) === 'en', file);
    const filled = await page.evaluate(() => [
      fill('Resend in {seconds}s, {seconds}', 'seconds', 59),
      fill('code: {code}.', 'code', "$& $' $` $$ $1"),
      fill('no placeholder', 'code', 'x'),
    ]);
    assert.deepEqual(filled, ['Resend in 59s, {seconds}', "code: $& $' $` $$ $1.", 'no placeholder'], file);
  }
});

test('without its texts a page keeps its first texts and starts nothing else', async () => {
  for (const { label, file, replies } of PAGES) {
    const page = await h.open(label, file, { replies: { ...replies, ui_bundle: { reject: 'bundle unavailable' } } });
    await seen(h.host, 'ui_bundle');
    await settle(page);
    const commands = (await h.host.control('host.invocations')).map((c) => c.command);
    assert.deepEqual(commands.filter((c) => c !== 'echo'), ['ui_bundle'], file);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN', file);
    // What stays on screen is the zh-CN catalog's own text of each bound key.
    const bound = await page.evaluate(() => [
      ...[...document.querySelectorAll('[data-i18n]')].map((el) => [el.dataset.i18n, el.textContent]),
      ...[...document.querySelectorAll('[data-i18n-html]')].map((el) => [el.dataset.i18nHtml, el.innerHTML]),
      ...[...document.querySelectorAll('[data-i18n-attr]')].map((el) => {
        const [attr, key] = el.dataset.i18nAttr.split(':');
        return [key, el.getAttribute(attr)];
      }),
    ]);
    assert.ok(bound.length > 0, file);
    for (const [key, shown] of bound) {
      // The support site's address ends this text; it is a build setting the page cannot hold.
      if (key === 'hotkey.no_access_body') assert.ok(zh[key].startsWith(shown), key);
      else assert.equal(shown, zh[key], `${file}: ${key}`);
    }
  }
  // A missing key shows as itself.
  const page = await h.open('hud', 'index.html', {
    replies: { ui_bundle: { resolve: { locale: 'en', setting: 'en', system: 'system', languages: [], strings: {} } },
      current_phase: { resolve: phase('idle') } },
  });
  await eventually(async () => (await page.textContent('#state')) === 'hud.ready', 'the key as its text');
  assert.equal((await calls(h.host, 'current_phase')).length > 0, true);
});
