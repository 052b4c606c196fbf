// The pages end to end: the page in Chromium, the page host, the program's own dispatcher,
// command bodies and texts, and the service double over HTTPS. The tests run in order: the
// settings page works with the account the sign-in page signed in.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, startServiceDouble, launchBrowser, openPage, eventually, calls, catalog } from './support.mjs';

const en = catalog('en');
let service;
let host;
let browser;
let appData;

before(async () => {
  appData = mkdtempSync(join(tmpdir(), 'quillfen-appdata-'));
  service = await startServiceDouble();
  host = await startHost([`--service-double=${service.file}`], { APPDATA: appData });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await service?.stop();
  if (appData) rmSync(appData, { recursive: true, force: true });
});

const message = (page) => page.evaluate(() => {
  const msg = document.getElementById('msg');
  return { text: msg.textContent, bad: msg.classList.contains('bad') };
});
const saying = (page, text, bad) => eventually(async () => {
  const now = await message(page);
  return now.text === text && now.bad === bad;
}, `the message "${text}"`);

async function requestsTo(path) {
  const { body } = await service.request('GET', '/_double/requests');
  return JSON.parse(body).filter((r) => r.path === path).map((r) => JSON.parse(r.body));
}

test('an e-mail code signs in: the service\'s refusals in the user\'s words, then the session and the window closed', async () => {
  await host.control('host.reply', { command: 'fit_signin_window', resolve: null });
  await host.control('host.create', { label: 'signin', page: 'signin.html' });
  const page = await openPage(browser, host, 'signin', { viewport: { width: 400, height: 476 } });
  await eventually(() => page.evaluate(() => document.documentElement.lang === 'en'), 'the page in English');

  // An address the service refuses, then one it takes.
  await page.fill('#email', 'not-an-address');
  await page.click('#send');
  await saying(page, en['error.correct_email'], true);
  assert.equal(await page.isDisabled('#send'), false);

  await page.fill('#email', '  ann@example.com ');
  await page.click('#send');
  await saying(page, en['signin.code_sent'], false);
  assert.equal(await page.isDisabled('#send'), true, 'the countdown holds the button');
  const [sent] = (await requestsTo('/api/v1/auth/email/send-code')).filter((b) => b.email === 'ann@example.com');
  assert.deepEqual([sent.email, sent.locale, sent.platform], ['ann@example.com', 'en', 'windows']);
  const { body } = await service.request('GET', `/_double/code?email=${encodeURIComponent('ann@example.com')}`);
  const { code } = JSON.parse(body);

  // A wrong code is refused; the button comes back for the right one.
  await page.fill('#code', code === '000000' ? '111111' : '000000');
  await page.click('#go');
  await saying(page, en['error.request_new_code'], true);
  assert.equal(await host.control('host.session'), null);
  assert.equal(await page.evaluate(() => window.__closeRequests), 0);

  await page.fill('#code', code);
  await page.click('#go');
  await eventually(() => page.evaluate(() => window.__closeRequests === 1), 'the core to close the window');
  const session = await host.control('host.session');
  assert.equal(session.email, 'ann@example.com');
  assert.ok(session.user_id !== '');
  const [login] = (await requestsTo('/api/v1/auth/email/login')).slice(-1);
  assert.deepEqual([login.email, login.verification_code], ['ann@example.com', code]);
  assert.deepEqual(await host.control('host.account_effects'),
    ['phase idle', 'tray account rows', `tray quota ${session.user_id}`, 'mic probe']);
  assert.deepEqual((await calls(host, 'sign_in')).map((c) => c.args.code), [code === '000000' ? '111111' : '000000', code]);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

function dialog(page, name) {
  return page.evaluate((id) => {
    const status = document.getElementById(`${id}-status`);
    return { status: status.textContent, warn: status.classList.contains('warn'),
      submit: document.getElementById(`${id}-submit`).textContent };
  }, name);
}
const dialogShows = (page, name, status, warn) => eventually(async () => {
  const now = await dialog(page, name);
  return now.status === status && now.warn === warn ? now : null;
}, `the ${name} dialog saying "${status}"`);

test('the settings page of the signed-in account: a code redeemed once, a report sent once', async () => {
  await host.control('host.create', { label: 'settings', page: 'settings.html#account' });
  const page = await openPage(browser, host, 'settings', { viewport: { width: 760, height: 460 } });
  await eventually(async () => (await page.textContent('#email')) === 'ann@example.com', 'the account');
  await eventually(async () => /^[0-9]+$/.test(await page.textContent('#quota-n')), 'the credits');
  assert.equal(await page.isVisible('#signout-row'), true);

  // A code the service offers: previewed, then redeemed with its ticket.
  await service.request('POST', '/_double/promotion', {
    code: 'SPRING-25', effects: [{ kind: 'bonus_credits', credits: 50, expires_after_days: 30 }],
  });
  const accountReads = (await calls(host, 'account_email')).length;
  await page.click('#promotion-open');
  await page.fill('#promotion-code', ' spring-25 ');
  await page.click('#promotion-submit');
  await dialogShows(page, 'promotion', `${en['promotion.credits'].replace('{credits}', '50')} · `
    + `${en['promotion.expiry'].replace('{days}', '30')}`, false);
  await page.click('#promotion-submit');
  await dialogShows(page, 'promotion', en['promotion.success'], false);
  await eventually(async () => (await calls(host, 'account_email')).length > accountReads, 'the account read again');
  assert.equal((await requestsTo('/api/v1/billing/promotion-codes/redeem')).length, 1);

  // A code the service does not know: its refusal in the user's words.
  await page.click('#promotion-close');
  await page.click('#promotion-open');
  await page.fill('#promotion-code', 'NOPE');
  await page.click('#promotion-submit');
  await dialogShows(page, 'promotion', en['promotion.unavailable'], true);
  await page.click('#promotion-close');

  // A report with its note; its code stays in the general tab.
  await page.click('nav button[data-page="general"]');
  await page.click('#report-open');
  await page.fill('#report-note', 'it stopped after a while');
  await page.click('#report-submit');
  const sent = await eventually(async () => {
    const now = await dialog(page, 'report');
    return now.status.startsWith('Sent. Report code: ') ? now : null;
  }, 'the report code');
  const [first, second] = sent.status.split('\n');
  assert.match(first, /^Sent\. Report code: QF-[0-9A-F]+$/);
  assert.equal(second, 'Give us this code and we can find your report.');
  assert.equal(await page.textContent('#report-last'), first);
  const reports = await requestsTo('/api/v1/diagnostic-reports');
  assert.deepEqual(reports.map((r) => r.note), ['it stopped after a while']);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

test('a sign-out the keyring refuses says what happened and keeps the account; the next one signs out', async () => {
  await host.control('host.close', { label: 'settings' }).catch(() => {});
  await host.control('host.create', { label: 'settings', page: 'settings.html#account' });
  const page = await openPage(browser, host, 'settings', { viewport: { width: 760, height: 460 } });
  await eventually(async () => (await page.textContent('#email')) === 'ann@example.com', 'the account');

  await host.control('host.credentials', { fail_removes: 'the keyring is locked' });
  await page.click('#signout');
  const toast = await eventually(async () => ((await page.isVisible('#toast')) ? page.textContent('#toast') : null), 'a toast');
  assert.equal(toast, en['error.signout_credential_store']);
  assert.notEqual(toast, en['error.credential_store']);
  assert.equal((await host.control('host.session')).email, 'ann@example.com');
  assert.equal(await page.isVisible('#signout-row'), true);

  await host.control('host.credentials', { fail_removes: null });
  await page.click('#signout');
  await eventually(async () => page.isVisible('#signin-row'), 'the signed-out rows');
  assert.equal(await host.control('host.session'), null);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});
