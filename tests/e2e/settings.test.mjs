// The settings page: its tabs and their states, every change written back (one save after
// the other), the history list, the talk key, the interface language, and outside texts
// that must show as typed.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { harness, seen, settle, calls, eventually, HOSTILE } from './support.mjs';
import {
  settingsReplies, SETTINGS, QUOTA_LIMITED, QUOTA_UNLIMITED, HISTORY_FULL, HOTKEY_TAKEN, HOTKEY_BOUND, record,
} from './fixtures.mjs';

const h = harness();
before(() => h.start());
after(() => h.stop());

const START = Date.parse('2025-03-01T10:00:00Z');
const WARN = 'rgb(176, 67, 43)';

async function openSettings(state = {}, { file = 'settings.html', replies = {}, ...options } = {}) {
  const page = await h.open('settings', file, { replies: { ...settingsReplies(state), ...replies }, ...options });
  await eventually(() => page.evaluate(() => document.getElementById('version').textContent !== ''), 'the page to start');
  return page;
}

const shown = (page, selector) => page.locator(selector).first().isVisible();
const text = (page, selector) => page.locator(selector).first().textContent();
const toastText = (page) => eventually(async () => ((await shown(page, '#toast')) ? text(page, '#toast') : null), 'a toast');

async function account(page) {
  return page.evaluate(() => ({
    lede: document.getElementById('email').textContent,
    signin: !document.getElementById('signin-row').hidden,
    signout: !document.getElementById('signout-row').hidden,
    n: document.getElementById('quota-n').textContent,
    total: document.getElementById('quota-total').textContent,
    bar: document.getElementById('quota-bar').style.width,
    note: document.getElementById('quota-note').textContent,
  }));
}

test('the account tab signed out and in, with each kind of quota', async () => {
  const march2 = new Date('2025-03-02T00:00:00Z');
  const dateTime = march2.toLocaleString('en', { dateStyle: 'medium', timeStyle: 'short' });
  const expiry = new Date('2025-03-20T12:00:00Z').toLocaleString('en', { dateStyle: 'medium' });
  const rows = [
    { state: { signedIn: false }, want: { lede: 'Not signed in', signin: true, signout: false, n: '—', total: '', bar: '0%',
      note: 'Credits could not be read: Not signed in' } },
    { state: { email: '' }, want: { lede: 'Signed in (no email recorded on this device)', signin: false, signout: true } },
    { state: { quota: QUOTA_UNLIMITED }, want: { lede: 'ada@example.com', n: 'Unlimited', total: '', bar: '100%',
      note: 'Credits are the same balance as on mobile' } },
    { state: {}, want: { n: '20', total: '/ 50 left', bar: '40%', note: `Free credits · ${dateTime} reset · same balance as mobile` } },
    { state: { quota: { ...QUOTA_LIMITED, credits_remaining: 30, credits_total: 0 } }, want: { bar: '0%' } },
    { state: { quota: { ...QUOTA_LIMITED, credits_remaining: 80, credits_total: 50 } }, want: { bar: '100%' } },
    { state: { quota: { ...QUOTA_LIMITED, bonus_credits_remaining: 5, bonus_credits_next_expiry: '2025-03-20T12:00:00Z' } },
      want: { note: `5 of these are bonus credits, expiring ${expiry} · Daily credits return ${dateTime}` } },
    { state: { quota: { ...QUOTA_LIMITED, credits_restore_at: 'not a date', bonus_credits_remaining: 5 } },
      want: { note: 'Credits are the same balance as on mobile' } },
  ];
  for (const { state, want } of rows) {
    const page = await openSettings(state);
    const seenNow = await eventually(async () => {
      const now = await account(page);
      return Object.entries(want).every(([k, v]) => now[k] === v) ? now : null;
    }, JSON.stringify(state)).catch(async () => account(page));
    for (const [key, value] of Object.entries(want)) assert.equal(seenNow[key], value, `${key} of ${JSON.stringify(state)}`);
  }
});

test('a sign-out refreshes the tab; the core\'s events and the focus refresh what they concern', async () => {
  const page = await openSettings();
  await seen(h.host, 'quota');
  await script1(page, { auth_status: { resolve: false }, account_email: { resolve: null }, quota: { reject: 'Not signed in' },
    sign_out: { resolve: null } });
  await page.click('#signout');
  await eventually(async () => (await account(page)).signin, 'the signed-out rows');
  assert.equal((await calls(h.host, 'sign_out')).length, 1);

  const before = (await calls(h.host, 'account_email')).length;
  await h.host.control('host.page_event', { label: 'settings', event: 'quota-changed' });
  await seen(h.host, 'account_email', before + 1);
  const histories = (await calls(h.host, 'get_history')).length;
  await h.host.control('host.page_event', { label: 'settings', event: 'history-changed' });
  await seen(h.host, 'get_history', histories + 1);

  // A failing refresh started by the core is shown; one started by the history event is not.
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => window.__toasts.push(document.getElementById('toast').textContent))
      .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
  });
  await script1(page, { account_email: { reject: 'refresh refused' }, get_history: { reject: 'history refused' } });
  const refused = (await calls(h.host, 'get_history')).length;
  await h.host.control('host.page_event', { label: 'settings', event: 'history-changed' });
  await seen(h.host, 'get_history', refused + 1);
  await settle(page);
  await h.host.control('host.page_event', { label: 'settings', event: 'quota-changed' });
  assert.equal(await toastText(page), 'refresh refused');
  assert.deepEqual(await page.evaluate(() => window.__toasts), ['refresh refused']);
});

async function script1(page, replies) {
  for (const [command, reply] of Object.entries(replies)) await h.host.control('host.reply', { command, ...reply });
}

test('the history list: empty, full, copy and delete by id, and the two-press clear', async () => {
  const empty = await openSettings({}, { file: 'settings.html#history' });
  await eventually(async () => (await text(empty, '#records')) === 'Nothing recorded yet.', 'the empty list');

  const page = await openSettings({ history: HISTORY_FULL }, { file: 'settings.html#history', clock: START,
    replies: { copy_history_item: { resolve: null }, delete_history_item: { resolve: null }, clear_history: { resolve: null } } });
  await eventually(async () => (await page.locator('#records li').count()) === 3, 'three rows');
  const rows = await page.evaluate(() => [...document.querySelectorAll('#records li')].map((li) => ({
    text: li.querySelector('.record-text').textContent,
    bold: [...li.querySelectorAll('b')].map((b) => b.textContent),
    html: li.outerHTML,
  })));
  assert.deepEqual(rows.map((r) => r.text), HISTORY_FULL.map((r) => r.text));
  assert.deepEqual(rows.map((r) => r.bold), [[], ['not written'], []]);
  for (const [i, row] of rows.entries()) assert.ok(!row.html.includes(HISTORY_FULL[i].id), 'no id in the markup');

  await page.locator('#records li').nth(1).getByText('Copy').click();
  await seen(h.host, 'copy_history_item');
  assert.deepEqual((await calls(h.host, 'copy_history_item')).map((c) => c.args), [{ id: 'r2' }]);
  assert.equal(await toastText(page), 'Copied');

  const listed = (await calls(h.host, 'get_history')).length;
  await page.locator('#records li').nth(0).getByText('Delete').click();
  await seen(h.host, 'get_history', listed + 1);
  assert.deepEqual((await calls(h.host, 'delete_history_item')).map((c) => c.args), [{ id: 'r3' }]);

  // The first press only arms the button, for 4 s.
  const clear = page.locator('#clear-history');
  await clear.click();
  assert.equal(await clear.textContent(), 'Confirm clear');
  await page.clock.runFor(4001);
  assert.equal(await clear.textContent(), 'Clear');
  await clear.click();
  await page.clock.runFor(3000);
  await clear.click();
  await seen(h.host, 'clear_history');
  await settle(page);
  assert.equal((await calls(h.host, 'clear_history')).length, 1);
  assert.equal(await clear.textContent(), 'Clear');
  assert.equal(await text(page, '#toast'), 'Cleared');
});

test('outside texts show as typed and never become markup', async () => {
  const page = await openSettings({
    email: HOSTILE,
    history: [record('x"><img src=x>', HOSTILE, 1740787200, false)],
    hotkey: { ...HOTKEY_BOUND, display: HOSTILE, detail: HOSTILE },
  }, { replies: { quota: { reject: HOSTILE }, export_diagnostics: { resolve: HOSTILE },
    copy_history_item: { reject: HOSTILE } } });
  await eventually(async () => (await account(page)).note === `Credits could not be read: ${HOSTILE}`, 'the refusal');
  assert.equal((await account(page)).lede, HOSTILE);

  await page.click('nav button[data-page="history"]');
  await eventually(async () => (await text(page, '.record-text')) === HOSTILE, 'the record');
  await page.getByText('Copy').click();
  assert.equal(await toastText(page), HOSTILE);
  assert.deepEqual((await calls(h.host, 'copy_history_item')).map((c) => c.args), [{ id: 'x"><img src=x>' }]);

  await page.click('nav button[data-page="hotkey"]');
  assert.equal(await text(page, '#hotkey'), HOSTILE);
  assert.equal(await text(page, '#hotkey-sub'), HOSTILE);

  await page.click('nav button[data-page="general"]');
  await page.click('#export');
  await eventually(async () => (await text(page, '#toast')) === `Exported to ${HOSTILE}`, 'the exported path');

  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

test('the address fragment picks a tab by its exact name, anything else the account', async () => {
  const rows = [['hotkey', 'hotkey'], ['general', 'general'], ['History', 'account'], ['page-general', 'account'],
    ['__proto__', 'account'], ['toString', 'account'], ['', 'account']];
  const page = await openSettings({}, { file: 'settings.html#hotkey' });
  const showing = (tab) => eventually(() => page.evaluate((want) => {
    const visible = [...document.querySelectorAll('main section')].filter((s) => !s.hidden).map((s) => s.id);
    const selected = [...document.querySelectorAll('nav button[aria-selected="true"]')].map((b) => b.dataset.page);
    return location.hash === `#${want}` && visible.join() === `page-${want}` && selected.join() === want;
  }, tab), `the tab ${tab}`);
  await showing('hotkey');
  for (const [fragment, tab] of rows) {
    // From another tab each time, so every row has to switch.
    await h.host.control('host.hash', { label: 'settings', hash: 'dictation' });
    await showing('dictation');
    await h.host.control('host.hash', { label: 'settings', hash: fragment });
    await showing(tab);
  }
});

test('two quick changes are saved one after the other, each on top of the last', async () => {
  const page = await openSettings({}, { file: 'settings.html#dictation', replies: { get_settings: { resolve: SETTINGS } } });
  await h.host.control('host.reply', { command: 'get_settings', hold: true });
  await page.click('#commit-ime');
  await page.click('nav button[data-page="history"]');
  await page.selectOption('#retention', 'days30');
  await eventually(async () => (await h.host.control('host.held', { command: 'get_settings' })) === 1, 'the first read');
  await settle(page);
  // The second save waits for the first: it has not read the settings yet.
  assert.equal(await h.host.control('host.held', { command: 'get_settings' }), 1);

  await h.host.control('host.answer', { command: 'get_settings', resolve: SETTINGS });
  const firstSave = (await seen(h.host, 'save_settings'))[0].args.incoming;
  assert.deepEqual(firstSave, { ...SETTINGS, commit_ime: false });
  await eventually(async () => (await h.host.control('host.held', { command: 'get_settings' })) === 1, 'the second read');
  // The core now holds the first change.
  await h.host.control('host.answer', { command: 'get_settings', resolve: firstSave });
  const saves = await seen(h.host, 'save_settings', 2);
  assert.deepEqual(saves[1].args.incoming, { ...SETTINGS, commit_ime: false, history_retention: 'days30' });
});

test('a switch whose save fails shows what is stored, and the failure', async () => {
  const page = await openSettings({}, { file: 'settings.html#dictation', replies: { save_settings: { reject: 'Could not save.' } } });
  assert.equal(await page.getAttribute('#commit-ime', 'aria-checked'), 'true');
  await page.click('#commit-ime');
  assert.equal(await toastText(page), 'Could not save.');
  await eventually(async () => (await page.getAttribute('#commit-ime', 'aria-checked')) === 'true', 'the stored state');
});

test('the interface language: a saved choice reloads the page in it, a refused one does not', async () => {
  const page = await openSettings();
  await page.click('nav button[data-page="general"]');
  const options = await page.evaluate(() => [...document.querySelectorAll('#ui-locale option')].map((o) => [o.value, o.textContent]));
  assert.equal(options.length, 15);
  assert.deepEqual(options.slice(0, 4), [['system', 'Follow the system'], ['zh-CN', '简体中文'], ['zh-TW', '繁體中文'], ['en', 'English']]);
  assert.equal(await page.inputValue('#ui-locale'), 'system');

  await h.host.control('host.reply', { command: 'save_settings', reject: 'Could not save.' });
  await page.selectOption('#ui-locale', 'de');
  assert.equal(await toastText(page), 'Could not save.');
  await settle(page);
  assert.equal((await calls(h.host, 'ui_bundle')).length, 1, 'no reload after a refused save');
  assert.equal(await page.inputValue('#ui-locale'), 'system');

  await h.host.control('host.reply', { command: 'save_settings', resolve: null });
  await h.host.control('host.ui', { locale: 'de', setting: 'de' });
  await page.selectOption('#ui-locale', 'de');
  await eventually(async () => (await page.evaluate(() => document.documentElement.lang)) === 'de', 'the page in German');
  assert.equal((await calls(h.host, 'ui_bundle')).length, 2);
  assert.equal((await calls(h.host, 'save_settings')).at(-1).args.incoming.ui_locale, 'de');
  assert.equal(await page.title(), 'Quillfen-Einstellungen');
});

test('a failing start step leaves the others working, and a malformed tag names itself', async () => {
  const catalog = {
    entries: [{ tag: 'de-DE', base: 'de', name_zh: '德语（德国）', translation: true },
      { tag: 'fr-FR', base: 'fr', name_zh: '法语（法国）', translation: false }],
    translation_target_variants: ['de-DE', 'en_GB!', 'es-419'],
  };
  const page = await openSettings({ settings: { ...SETTINGS, target_language: 'en_GB!' } }, {
    file: 'settings.html#dictation', replies: { route_info: { reject: 'route unknown' }, language_catalog: { resolve: catalog } },
  });
  await eventually(async () => (await text(page, '#language')) === 'en_GB!', 'the tag as its name');
  const names = await page.evaluate(() => targetLanguages.map((e) => [e.tag, e.base, e.name]));
  assert.deepEqual(names, [['en_GB!', 'en_GB!', 'en_GB!'], ['de-DE', 'de', 'German (Germany)'], ['es-419', 'es', 'Latin American Spanish']]
    .sort((a, b) => new Intl.Collator('en').compare(a[2], b[2])));
  assert.equal(await page.isDisabled('#language'), false);
  await page.click('nav button[data-page="hotkey"]');
  assert.equal(await text(page, '#hotkey'), 'Ctrl+Alt+Space');
  await page.click('nav button[data-page="general"]');
  assert.equal(await page.getAttribute('#autostart', 'aria-checked'), 'true');

  // Without the catalog the button names the tag, and the picker is still there.
  const bare = await openSettings({ settings: { ...SETTINGS, target_language: 'de' } }, {
    file: 'settings.html#dictation', replies: { language_catalog: { reject: 'no catalog' }, open_language_picker: { reject: 'This target language is unavailable' } },
  });
  await eventually(async () => (await text(bare, '#language')) === 'de', 'the bare tag');
  assert.equal(await toastText(bare), 'no catalog');
  // The start step's toast is still up when the click's refusal replaces it.
  await bare.click('#language');
  await eventually(async () => (await toastText(bare)) === 'This target language is unavailable', 'the picker\'s refusal');
});

test('the output language from the real catalog, kept current by the core\'s event', async () => {
  const page = await openSettings({ settings: { ...SETTINGS, target_language: 'de' } }, { file: 'settings.html#dictation' });
  // An older setting stored the bare code: the first entry of that base names it.
  await eventually(async () => (await text(page, '#language')) === 'Austrian German', 'the language by its base');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'language');
  await h.host.control('host.reply', { command: 'get_settings', resolve: SETTINGS });
  await h.host.control('host.page_event', { label: 'settings', event: 'output-language-changed' });
  await eventually(async () => (await text(page, '#language')) === 'As spoken (no translation)', 'the new choice');
  await h.host.control('host.reply', { command: 'open_language_picker', resolve: null });
  await page.click('#language');
  await seen(h.host, 'open_language_picker');
});

test('the talk key: a key taken at start, a capture, its refusals and its time limit', async () => {
  const page = await openSettings({ hotkey: HOTKEY_TAKEN }, { file: 'settings.html#hotkey', clock: START,
    replies: { set_hotkey: { reject: 'Ctrl+Shift+KeyK is already used by another app — choose a different combination' } } });
  await eventually(async () => (await text(page, '#hotkey')) === 'Not bound — set a shortcut', 'the unbound key');
  const sub = page.locator('#hotkey-sub');
  assert.equal(await sub.textContent(), HOTKEY_TAKEN.detail);
  assert.equal(await sub.evaluate((el) => getComputedStyle(el).color), WARN);

  // Modifiers alone keep the capture waiting; a key ends it.
  await page.click('#hotkey');
  assert.equal(await text(page, '#hotkey'), 'Press the combination…');
  assert.equal(await sub.textContent(), 'Esc cancels');
  await page.keyboard.press('Alt');
  await page.keyboard.down('Control');
  await page.keyboard.down('Shift');
  await page.keyboard.press('KeyK');
  await page.keyboard.up('Shift');
  await page.keyboard.up('Control');
  await seen(h.host, 'set_hotkey');
  await eventually(async () => (await sub.textContent()).startsWith('Ctrl+Shift+KeyK is already used'), 'the refusal');
  assert.deepEqual((await calls(h.host, 'set_hotkey')).map((c) => c.args), [{ raw: 'Ctrl+Shift+KeyK' }]);
  assert.equal(await page.isDisabled('#hotkey'), false);

  // Escape cancels; ten seconds without a key end the capture with a warning.
  await page.click('#hotkey');
  await page.keyboard.press('Escape');
  assert.equal(await sub.textContent(), 'Click at the right, then press the combination');
  await page.click('#hotkey');
  await page.clock.runFor(9999);
  assert.equal(await sub.textContent(), 'Esc cancels');
  await page.clock.runFor(1);
  assert.match(await sub.textContent(), /^No key arrived/);
  assert.equal(await sub.evaluate((el) => getComputedStyle(el).color), WARN);
  assert.equal(await text(page, '#hotkey'), 'Not bound — set a shortcut');

  // A key the core takes: the tab reads the new state.
  await script1(page, { set_hotkey: { resolve: null }, hotkey_status: { resolve: { ...HOTKEY_BOUND, display: 'Ctrl+Alt+F2' } } });
  await page.click('#hotkey');
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.press('F2');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  await eventually(async () => (await sub.textContent()) === 'Applied', 'the applied key');
  assert.equal(await text(page, '#hotkey'), 'Ctrl+Alt+F2');
  assert.deepEqual((await calls(h.host, 'set_hotkey')).at(-1).args, { raw: 'Ctrl+Alt+F2' });
  await settle(page);
  assert.equal((await calls(h.host, 'set_hotkey')).length, 2);
});

test('leaving the talk-key tab ends a capture: keys typed elsewhere set nothing', async () => {
  const page = await openSettings({}, { file: 'settings.html#hotkey', replies: { set_hotkey: { resolve: null } } });
  await eventually(async () => (await text(page, '#hotkey')) === 'Ctrl+Alt+Space', 'the key');
  await page.click('#hotkey');
  assert.equal(await text(page, '#hotkey'), 'Press the combination…');
  await page.click('nav button[data-page="general"]');
  await page.click('#report-open');
  await page.keyboard.type('hi');
  assert.equal(await page.inputValue('#report-note'), 'hi');
  await settle(page);
  assert.equal((await calls(h.host, 'set_hotkey')).length, 0);
  await page.click('#report-close');
  await page.click('nav button[data-page="hotkey"]');
  assert.equal(await text(page, '#hotkey'), 'Ctrl+Alt+Space');
  assert.equal(await text(page, '#hotkey-sub'), 'Click at the right, then press the combination');
});

test('a toast stays 2200 ms after the latest message', async () => {
  const page = await openSettings({}, { clock: START, replies: { export_diagnostics: { resolve: '/home/ada/diagnostics.json' } } });
  await page.click('#upgrade');
  assert.equal(await toastText(page), 'In-app purchase is not open on the desktop yet — upgrade on mobile');
  await page.clock.runFor(1500);
  await page.click('nav button[data-page="general"]');
  await page.click('#export');
  await eventually(async () => (await text(page, '#toast')) === 'Exported to /home/ada/diagnostics.json', 'the new message');
  await page.clock.runFor(2199);
  assert.equal(await shown(page, '#toast'), true, 'the later message restarted the time');
  await page.clock.runFor(1);
  assert.equal(await shown(page, '#toast'), false);
});

test('start at login shows what the system took; automatic updates stay off in this build', async () => {
  const page = await openSettings({}, { file: 'settings.html#general', replies: { set_autostart: { resolve: true } } });
  await eventually(async () => (await page.getAttribute('#autostart', 'aria-checked')) === 'true', 'the state');
  await page.click('#autostart');
  await seen(h.host, 'set_autostart');
  assert.deepEqual((await calls(h.host, 'set_autostart'))[0].args, { on: false });
  await settle(page);
  assert.equal(await page.getAttribute('#autostart', 'aria-checked'), 'true', 'the effective state, not the wanted one');

  await script1(page, { set_autostart: { reject: 'The system did not accept the change.' }, autostart_state: { resolve: false } });
  await page.click('#autostart');
  await eventually(async () => (await text(page, '#autostart-sub')) === 'The system did not accept the change.', 'the refusal');
  assert.equal(await page.getAttribute('#autostart', 'aria-checked'), 'false');
  assert.equal(await page.locator('#autostart-sub').evaluate((el) => getComputedStyle(el).color), WARN);

  assert.equal(await page.isDisabled('#auto-update'), true);
  assert.equal(await page.getAttribute('#auto-update', 'aria-checked'), 'false');
  assert.equal(await text(page, '#update-sub'), 'This build has no update service wired up, so the switch is inactive');
  assert.equal(await text(page, '#version'), 'Quillfen · windows · hotkey route native');
  assert.equal(await shown(page, '#accessibility-row'), false);

  await page.click('nav button[data-page="account"]');
  await page.click('#upgrade');
  assert.equal(await toastText(page), 'In-app purchase is not open on the desktop yet — upgrade on mobile');
});
