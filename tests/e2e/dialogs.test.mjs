// The settings page's two dialogs: a promotion code previewed, then redeemed with its
// ticket; a diagnostic report sent once, its code kept on screen.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { harness, seen, settle, calls, eventually, HOSTILE } from './support.mjs';
import { settingsReplies } from './fixtures.mjs';

const h = harness();
before(() => h.start());
after(() => h.stop());

const WARN = 'rgb(176, 67, 43)';
const PREVIEW = { ticket: '3f1d2c4e-0b5a-4c6e-9d7f-1a2b3c4d5e6f', effects: [
  { kind: 'bonus_credits', credits: 50, expires_after_days: 30 },
  { kind: 'bonus_credits', credits: 5, expires_after_days: 7 },
] };

async function openSettings(tab, replies = {}) {
  const page = await h.open('settings', `settings.html#${tab}`, { replies: { ...settingsReplies(), ...replies } });
  await eventually(() => page.evaluate(() => document.getElementById('version').textContent !== ''), 'the page to start');
  return page;
}

function promotion(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: $('promotion-dialog').open,
      field: $('promotion-code').value,
      fieldDisabled: $('promotion-code').disabled,
      closeDisabled: $('promotion-close').disabled,
      submit: $('promotion-submit').textContent,
      submitDisabled: $('promotion-submit').disabled,
      status: $('promotion-status').textContent,
      warn: $('promotion-status').classList.contains('warn'),
      color: getComputedStyle($('promotion-status')).color,
    };
  });
}

const until = (page, read, want, what) => eventually(async () => {
  const now = await read(page);
  return Object.entries(want).every(([k, v]) => now[k] === v) ? now : null;
}, what);

test('a code is previewed, confirmed with its ticket and applied; the account is read again', async () => {
  const page = await openSettings('account', { preview_promotion: { resolve: PREVIEW }, redeem_promotion: { resolve: null } });
  await page.click('#promotion-open');
  assert.deepEqual(await promotion(page), { open: true, field: '', fieldDisabled: false, closeDisabled: false,
    submit: 'Preview offer', submitDisabled: true, status: '', warn: false, color: await promotion(page).then((p) => p.color) });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'promotion-code');

  // Blanks alone keep the button disabled; the code goes out trimmed.
  await page.fill('#promotion-code', '   ');
  assert.equal((await promotion(page)).submitDisabled, true);
  await page.fill('#promotion-code', '  spring-25 ');
  await page.press('#promotion-code', 'Enter');
  await until(page, promotion, { submit: 'Confirm redemption', submitDisabled: false }, 'the preview');
  assert.deepEqual((await calls(h.host, 'preview_promotion')).map((c) => c.args), [{ code: 'spring-25' }]);
  assert.equal((await promotion(page)).status,
    'Add 50 credits · Valid for 30 days after redemption\nAdd 5 credits · Valid for 7 days after redemption');

  const accountReads = (await calls(h.host, 'account_email')).length;
  await page.click('#promotion-submit');
  const done = await until(page, promotion, { status: 'Redeemed. Credits have been added.' }, 'the redemption');
  assert.deepEqual((await calls(h.host, 'redeem_promotion')).map((c) => c.args), [{ ticket: PREVIEW.ticket }]);
  assert.equal(done.fieldDisabled, true);
  assert.equal(done.submitDisabled, true);
  assert.equal(done.open, true);
  await seen(h.host, 'account_email', accountReads + 1);

  // A redeemed dialog takes no second submit; reopening starts over with a preview.
  await page.press('#promotion-submit', 'Enter').catch(() => {});
  await settle(page);
  assert.equal((await calls(h.host, 'redeem_promotion')).length, 1);
  await page.click('#promotion-close');
  assert.equal((await promotion(page)).open, false);
  await page.click('#promotion-open');
  assert.deepEqual(await until(page, promotion, { open: true }, 'reopened').then(({ field, submit, status }) => ({ field, submit, status })),
    { field: '', submit: 'Preview offer', status: '' });
});

test('each refusal: a failed preview holds no ticket, a failed redemption keeps it, an edit drops it', async () => {
  const page = await openSettings('account', {
    preview_promotion: { reject: 'This code is currently unavailable.' },
  });
  await page.click('#promotion-open');
  await page.fill('#promotion-code', 'NOPE');
  await page.click('#promotion-submit');
  const refused = await until(page, promotion, { status: 'This code is currently unavailable.' }, 'the refusal');
  assert.equal(refused.warn, true);
  assert.equal(refused.color, WARN);
  assert.equal(refused.submit, 'Preview offer');

  await h.host.control('host.reply', { command: 'preview_promotion', resolve: PREVIEW });
  await h.host.control('host.reply', { command: 'redeem_promotion', reject: HOSTILE });
  await page.click('#promotion-submit');
  await until(page, promotion, { submit: 'Confirm redemption' }, 'the preview');
  await page.click('#promotion-submit');
  const failed = await until(page, promotion, { status: HOSTILE }, 'the failed redemption');
  assert.equal(failed.submit, 'Confirm redemption', 'the receipt stays');
  assert.equal(failed.warn, true);
  assert.equal(await page.locator('#promotion-dialog img').count(), 0);
  await page.click('#promotion-submit');
  await seen(h.host, 'redeem_promotion', 2);

  // Typing one more character needs a new preview.
  await page.type('#promotion-code', 'X');
  assert.deepEqual(await promotion(page).then(({ submit, status }) => ({ submit, status })), { submit: 'Preview offer', status: '' });
});

test('Escape does not close a dialog while its request runs', async () => {
  const page = await openSettings('general', { preview_promotion: { hold: true }, send_diagnostic_report: { hold: true } });
  await page.click('nav button[data-page="account"]');
  await page.click('#promotion-open');
  await page.fill('#promotion-code', 'CODE');
  await page.click('#promotion-submit');
  await seen(h.host, 'preview_promotion');
  const busy = await promotion(page);
  assert.deepEqual([busy.submit, busy.submitDisabled, busy.closeDisabled, busy.fieldDisabled], ['Working…', true, true, true]);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.equal((await promotion(page)).open, true);
  await h.host.control('host.answer', { command: 'preview_promotion', resolve: PREVIEW });
  await until(page, promotion, { submit: 'Confirm redemption' }, 'the preview');
  await page.keyboard.press('Escape');
  await until(page, promotion, { open: false, field: '' }, 'closed by Escape');

  await page.click('nav button[data-page="general"]');
  await page.click('#report-open');
  await page.click('#report-submit');
  await seen(h.host, 'send_diagnostic_report');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('report-dialog').open), true);
  await h.host.control('host.answer', { command: 'send_diagnostic_report', resolve: 'R-1' });
});

function report(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: $('report-dialog').open,
      noteDisabled: $('report-note').disabled,
      submit: $('report-submit').textContent,
      submitDisabled: $('report-submit').disabled,
      closeDisabled: $('report-close').disabled,
      status: $('report-status').textContent,
      warn: $('report-status').classList.contains('warn'),
      last: $('report-last').textContent,
    };
  });
}

test('a report is sent once, with the note as typed, and its code stays on screen', async () => {
  const code = "QF-7K2M $& $' <b>x</b>";
  const page = await openSettings('general', { send_diagnostic_report: { hold: true } });
  await page.click('#report-open');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'report-note');
  await page.fill('#report-note', '  it stopped  \nafter a while ');
  await page.click('#report-submit');
  await seen(h.host, 'send_diagnostic_report');
  assert.deepEqual(await report(page).then(({ submit, submitDisabled, noteDisabled, closeDisabled }) =>
    ({ submit, submitDisabled, noteDisabled, closeDisabled })),
  { submit: 'Sending…', submitDisabled: true, noteDisabled: true, closeDisabled: true });
  await page.press('#report-note', 'Enter').catch(() => {});
  await h.host.control('host.answer', { command: 'send_diagnostic_report', resolve: code });
  const sent = await until(page, report, { submit: 'Send', submitDisabled: true }, 'the report sent');
  assert.equal(sent.status, `Sent. Report code: ${code}\nGive us this code and we can find your report.`);
  assert.equal(sent.last, `Sent. Report code: ${code}`);
  assert.equal(sent.noteDisabled, true);
  assert.deepEqual((await calls(h.host, 'send_diagnostic_report')).map((c) => c.args), [{ note: '  it stopped  \nafter a while ' }]);
  assert.equal(await page.locator('#report-dialog b, #page-general b').count(), 0);

  await page.click('#report-close');
  assert.equal((await report(page)).last, `Sent. Report code: ${code}`);

  // An empty note goes out empty; a refusal is shown and the dialog can send again.
  await h.host.control('host.reply', { command: 'send_diagnostic_report', reject: 'The service is busy — try again shortly' });
  await page.click('#report-open');
  assert.equal((await report(page)).submitDisabled, false);
  await page.click('#report-submit');
  const refused = await until(page, report, { status: 'The service is busy — try again shortly' }, 'the refusal');
  assert.deepEqual([refused.warn, refused.submitDisabled], [true, false]);
  assert.deepEqual((await calls(h.host, 'send_diagnostic_report')).at(-1).args, { note: '' });
});
