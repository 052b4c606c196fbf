// The sign-in page: the e-mail code with its 60 s countdown, the code sign-in, the two
// browser sign-ins with the reopen button, and the window fitted once.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { harness, seen, settle, calls, eventually, HOSTILE } from './support.mjs';

const h = harness();
before(() => h.start());
after(() => h.stop());

const START = Date.parse('2025-03-01T10:00:00Z');
const VIEW = { width: 400, height: 476 };
const DANGER = 'rgb(176, 67, 43)';
const SOFT = 'rgb(95, 103, 108)';

async function openSignin(replies = {}, options = {}) {
  const page = await h.open('signin', 'signin.html', { viewport: VIEW, replies: { fit_signin_window: { resolve: null }, ...replies }, ...options });
  // The page measures itself on a display frame; a fake clock has to be moved on for one.
  await eventually(async () => {
    if (options.clock !== undefined) await page.clock.runFor(16);
    return (await calls(h.host, 'fit_signin_window')).length > 0;
  }, 'the page to fit its window');
  return page;
}

function state(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const msg = $('msg');
    return {
      msg: msg.textContent,
      bad: msg.classList.contains('bad'),
      color: getComputedStyle(msg).color,
      send: $('send').textContent,
      disabled: ['google', 'apple', 'go', 'send', 'email', 'code'].filter((id) => $(id).disabled),
      reopen: getComputedStyle($('reopen')).visibility === 'visible',
    };
  });
}

const until = (page, want, what) => eventually(async () => {
  const now = await state(page);
  return Object.entries(want).every(([k, v]) => JSON.stringify(now[k]) === JSON.stringify(v)) ? now : null;
}, what);

test('the window is fitted once to the page, and a later long message does not fit it again', async () => {
  const page = await openSignin({ send_code: { reject: `${'A very long refusal of the service. '.repeat(6)}` } });
  const [fit] = await calls(h.host, 'fit_signin_window');
  const { height } = fit.args;
  assert.ok(Number.isInteger(height) && height >= 200 && height <= 900, `height ${height}`);
  const content = await page.evaluate(() => Math.ceil(document.getElementById('wrap').getBoundingClientRect().height));
  assert.equal(height, content);

  await page.fill('#email', 'ada@example.com');
  await page.click('#send');
  await until(page, { bad: true }, 'the refusal');
  await settle(page);
  assert.equal((await calls(h.host, 'fit_signin_window')).length, 1);
});

test('the e-mail flow: an address is needed, the code is sent, the button counts down 60 s', async () => {
  const page = await openSignin({ send_code: { resolve: {} }, sign_in: { hold: true } }, { clock: START });

  await page.fill('#email', '   ');
  await page.click('#send');
  assert.deepEqual(await state(page).then(({ msg, bad, color }) => ({ msg, bad, color })),
    { msg: 'Enter your email first', bad: true, color: DANGER });
  assert.equal((await calls(h.host, 'send_code')).length, 0);

  await page.fill('#email', '  ada@example.com ');
  await page.click('#send');
  await seen(h.host, 'send_code');
  assert.deepEqual((await calls(h.host, 'send_code')).map((c) => c.args), [{ email: 'ada@example.com' }]);
  const sent = await until(page, { msg: 'Code sent — valid for 3 minutes' }, 'the code sent');
  assert.deepEqual([sent.bad, sent.color, sent.send, sent.disabled], [false, SOFT, 'Send code', ['send']]);

  const rows = [[999, 'Send code'], [1, 'Resend in 59s'], [1000, 'Resend in 58s'], [57000, 'Resend in 1s']];
  for (const [ms, shown] of rows) {
    await page.clock.runFor(ms);
    const now = await state(page);
    assert.deepEqual([now.send, now.disabled], [shown, ['send']], `after ${ms} ms more`);
  }
  await page.clock.runFor(1000);
  assert.deepEqual(await state(page).then(({ send, disabled }) => ({ send, disabled })), { send: 'Send code', disabled: [] });

  // Signing in with the code: both fields needed, both trimmed.
  await page.click('#go');
  assert.deepEqual(await state(page).then(({ msg, bad }) => ({ msg, bad })), { msg: 'Enter both the email and the code', bad: true });
  assert.equal((await calls(h.host, 'sign_in')).length, 0);
  await page.fill('#code', ' 1234 ');
  await page.press('#code', 'Enter');
  await seen(h.host, 'sign_in');
  assert.deepEqual((await calls(h.host, 'sign_in')).map((c) => c.args), [{ email: 'ada@example.com', code: '1234' }]);
  assert.deepEqual(await until(page, { msg: 'Signing in…' }, 'signing in').then(({ bad, disabled }) => ({ bad, disabled })),
    { bad: false, disabled: ['go'] });
  await h.host.control('host.answer', { command: 'sign_in', reject: 'That code is wrong or expired — get a new one' });
  const refused = await until(page, { msg: 'That code is wrong or expired — get a new one' }, 'the refusal');
  assert.deepEqual([refused.bad, refused.disabled], [true, []]);
  // On success the core closes the window; the page only waits.
  await h.host.control('host.reply', { command: 'sign_in', resolve: null });
  await page.click('#go');
  await seen(h.host, 'sign_in', 2);
  await settle(page);
  assert.equal((await state(page)).msg, 'Signing in…');
});

test('a refused code request gives the button back and shows the refusal as typed', async () => {
  const page = await openSignin({ send_code: { reject: HOSTILE } });
  await page.fill('#email', 'ada@example.com');
  await page.click('#send');
  const refused = await until(page, { msg: HOSTILE }, 'the refusal');
  assert.deepEqual([refused.bad, refused.disabled, refused.send], [true, [], 'Send code']);
  assert.equal(await page.locator('img, #msg b').count(), 0);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

for (const [button, command] of [['google', 'sign_in_with_google'], ['apple', 'sign_in_with_apple']]) {
  test(`${button}: everything waits for the browser round, the reopen button shows meanwhile`, async () => {
    const page = await openSignin({ [command]: { hold: true }, reopen_signin_browser: { resolve: null } });
    assert.equal((await state(page)).reopen, false);
    const room = await page.evaluate(() => document.getElementById('reopen').getBoundingClientRect().height);
    assert.ok(room > 0, 'the hidden button keeps its room');

    await page.click(`#${button}`);
    await seen(h.host, command);
    const waiting = await until(page, { reopen: true }, 'the browser round');
    assert.deepEqual([waiting.msg, waiting.bad, waiting.disabled],
      ['The sign-in page is open in your browser. Finish signing in there…', false,
        ['google', 'apple', 'go', 'send', 'email', 'code']]);

    await page.click('#reopen');
    await seen(h.host, 'reopen_signin_browser');
    await h.host.control('host.reply', { command: 'reopen_signin_browser', reject: 'Sign-in timed out — try again' });
    await page.click('#reopen');
    await until(page, { msg: 'Sign-in timed out — try again', bad: true }, 'the failed reopen');

    await h.host.control('host.answer', { command, reject: 'Sign-in was cancelled' });
    const failed = await until(page, { msg: 'Sign-in was cancelled' }, 'the failed round');
    assert.deepEqual([failed.bad, failed.color, failed.disabled, failed.reopen], [true, DANGER, [], false]);
  });
}

test('in dark mode the providers keep their own button styles', async () => {
  const styles = (page) => page.evaluate(() => ['google', 'apple'].map((id) => {
    const s = getComputedStyle(document.getElementById(id));
    return [s.backgroundColor, s.color, s.borderTopColor];
  }));
  const light = await openSignin();
  assert.deepEqual(await styles(light), [['rgb(255, 255, 255)', 'rgb(31, 31, 31)', 'rgb(116, 119, 117)'],
    ['rgb(0, 0, 0)', 'rgb(255, 255, 255)', 'rgb(0, 0, 0)']]);
  const dark = await openSignin({}, { colorScheme: 'dark' });
  assert.deepEqual(await styles(dark), [['rgb(19, 19, 20)', 'rgb(227, 227, 227)', 'rgb(142, 145, 143)'],
    ['rgb(255, 255, 255)', 'rgb(0, 0, 0)', 'rgb(255, 255, 255)']]);
});
