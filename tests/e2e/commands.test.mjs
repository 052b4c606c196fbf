// The program's own commands as its pages call them: each window reaches only its own.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openPage } from './support.mjs';

let program;
let browser;

before(async () => {
  program = await startProgram({ settings: { ui_locale: 'en', hotkey: 'Ctrl+Alt+KeyK' } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const invoke = (page, command, args) =>
  page.evaluate(([c, a]) => window.__QUILLFEN__.core.invoke(c, a).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })), [command, args]);

test('the settings page calls its commands and gets their replies', async () => {
  await program.control('window.settings');
  const page = await openPage(browser, program, 'settings');

  const settings = await invoke(page, 'get_settings');
  assert.equal(settings.ok, true);
  assert.equal(settings.value.hotkey, 'Ctrl+Alt+KeyK');
  assert.equal(settings.value.ui_locale, 'en');
  assert.deepEqual(await invoke(page, 'set_hotkey', { raw: 'Ctrl+S' }), {
    ok: false,
    error: 'This is a common app shortcut and cannot be used to talk. Try a combination such as Ctrl+Alt+Space.',
  });
  // Arguments that do not convert: one translated text, no technical detail.
  assert.deepEqual(await invoke(page, 'delete_history_item', { id: 7 }),
    { ok: false, error: 'That request was malformed — try once more' });
  assert.deepEqual(await invoke(page, 'get_history'), { ok: true, value: [] });
  const phase = await invoke(page, 'current_phase');
  assert.equal(phase.value.phase, 'idle');
  assert.equal(phase.value.hotkey, 'Ctrl+Alt+KeyK');
  await page.close();
});

test('a message the core cannot take as a call is still answered, with the translated refusal', async () => {
  const page = await openPage(browser, program, 'hud');
  // Arguments as deep as the reader takes, and one level deeper: the page's own invoke
  // sends them either way and must hear back.
  const nested = (levels) => page.evaluate((n) => {
    let args = {};
    for (let i = 1; i < n; i += 1) args = { a: args };
    return window.__QUILLFEN__.core.invoke('ui_bundle', args).then(
      (value) => ({ ok: true, locale: value.locale }), (error) => ({ ok: false, error: String(error) }));
  }, levels);
  const refused = { ok: false, error: 'That request was malformed — try once more' };
  assert.deepEqual(await nested(127), { ok: true, locale: 'en' });
  assert.deepEqual(await nested(128), refused);
  assert.deepEqual(await invoke(page, 'ui_bundle', [1]), refused);
  assert.deepEqual(await invoke(page, 'ui_bundle', 'text'), refused);
  assert.equal((await invoke(page, 'current_phase')).value.phase, 'idle');
  await page.close();
});

test('the HUD page is refused a settings command as if it did not exist', async () => {
  const page = await openPage(browser, program, 'hud');
  assert.deepEqual(await invoke(page, 'get_settings'), { ok: false, error: 'command get_settings not found' });
  assert.deepEqual(await invoke(page, 'clear_history'), { ok: false, error: 'command clear_history not found' });
  assert.deepEqual(await invoke(page, 'no_such_command'), { ok: false, error: 'command no_such_command not found' });
  const bundle = await invoke(page, 'ui_bundle');
  assert.equal(bundle.ok, true);
  assert.equal(bundle.value.locale, 'en');
  assert.equal((await invoke(page, 'current_phase')).value.phase, 'idle');
  await page.close();
});

test('the sign-in page reaches its own commands only', async () => {
  // With no session stored, start-up opened the sign-in window.
  const page = await openPage(browser, program, 'signin');
  assert.deepEqual(await invoke(page, 'sign_out'), { ok: false, error: 'command sign_out not found' });
  assert.deepEqual(await invoke(page, 'fit_signin_window', { height: 480 }), { ok: true, value: null });
  await page.close();
});
