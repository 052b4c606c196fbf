// The page host as a page sees it: invoke and its replies, the core's messages, and the
// guards against pages of other origins.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startHost, launchBrowser, openPage, eventually } from './support.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

const invoke = (page, command, args) =>
  page.evaluate(([c, a]) => window.__QUILLFEN__.core.invoke(c, a).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })), [command, args]);

test('a page opened through the host invokes a command and gets the reply', async () => {
  await host.control('host.create', { label: 'settings', page: 'settings.html' });
  const page = await openPage(browser, host, 'settings');
  assert.match(new URL(page.url()).pathname, /^\/[A-Za-z0-9_-]{43}\/settings\.html$/);

  assert.deepEqual(await invoke(page, 'echo', { n: 1, text: 'ü' }), { ok: true, value: { n: 1, text: 'ü' } });
  assert.deepEqual(await invoke(page, 'fail', { text: 'refused here' }), { ok: false, error: 'refused here' });
  assert.deepEqual(await invoke(page, 'no_such_command'), { ok: false, error: 'command no_such_command not found' });
  // The page's own script asked for its texts and bound its title.
  await eventually(async () => (await page.title()) === 'Quillfen Settings', 'the bound title');
  const calls = await host.control('host.invocations');
  assert.ok(calls.some((c) => c.label === 'settings' && c.command === 'ui_bundle'));
  await page.close();
  await host.control('host.close', { label: 'settings' });
});

test('the core reaches the page with DOM events, a new hash and close', async () => {
  await host.control('host.create', { label: 'settings', page: 'settings.html#account' });
  const page = await openPage(browser, host, 'settings');
  assert.equal(new URL(page.url()).hash, '#account');
  await eventually(() => invoke(page, 'echo'), 'the socket');

  await host.control('host.page_event', { label: 'settings', event: 'quota-changed' });
  await host.control('host.page_event', { label: 'settings', event: 'history-changed' });
  await host.control('host.emit', { label: 'settings', event: 'phase', payload: { detail: '', phase: 'idle' } });
  await host.control('host.hash', { label: 'settings', hash: 'hotkey' });
  await eventually(async () => (await page.evaluate(() => location.hash)) === '#hotkey', 'the new hash');
  assert.deepEqual(await page.evaluate(() => window.__events), ['quota-changed', 'history-changed']);

  await host.control('host.close', { label: 'settings' });
  await eventually(async () => (await page.evaluate(() => window.__closeRequests)) === 1, 'the page to close');
  assert.deepEqual(await invoke(page, 'echo'), { ok: false, error: 'the connection to Quillfen was lost' });
  // The window's token died with it.
  assert.equal(await page.evaluate(() => fetch(location.href).then((r) => r.status)), 404);
  await page.close();
});

test('a reply after the page went away is dropped and the host goes on', async () => {
  await host.control('host.create', { label: 'signin', page: 'signin.html' });
  const page = await openPage(browser, host, 'signin');
  await page.evaluate(() => { window.__QUILLFEN__.core.invoke('held').catch(() => {}); });
  await eventually(async () => (await host.control('host.invocations')).some((c) => c.command === 'held'),
    'the held command');
  await page.close();
  await eventually(async () => {
    const windows = await host.control('page.windows');
    return !windows.find((w) => w.label === 'signin').connected;
  }, 'the host to see the page go');
  assert.equal(await host.control('host.answer_held', { value: 'late' }), 1);

  const again = await openPage(browser, host, 'signin');
  assert.deepEqual(await invoke(again, 'echo', { again: true }), { ok: true, value: { again: true } });
  assert.ok(host.alive());
  await again.close();
  await host.control('host.close', { label: 'signin' });
});

test('an oversize message ends the page socket and fails its calls', async () => {
  await host.control('host.create', { label: 'hud', page: 'index.html' });
  const page = await openPage(browser, host, 'hud');
  assert.deepEqual(await invoke(page, 'echo', { small: 'x'.repeat(1000) }), { ok: true, value: { small: 'x'.repeat(1000) } });
  const big = await invoke(page, 'echo', { big: 'x'.repeat(2 * 1024 * 1024) });
  assert.deepEqual(big, { ok: false, error: 'the connection to Quillfen was lost' });
  assert.deepEqual(await invoke(page, 'echo'), { ok: false, error: 'the connection to Quillfen was lost' });
  await page.close();
  await host.control('host.close', { label: 'hud' });
});

test('a page of another local origin can neither read a page nor open its socket', async () => {
  await host.control('host.create', { label: 'hud', page: 'index.html' });
  const own = await openPage(browser, host, 'hud');
  const pageUrl = own.url();
  const socketUrl = pageUrl.replace(/^http:/, 'ws:').replace(/\/index\.html$/, '/_qf/socket');

  const foreign = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end('<!DOCTYPE html><title>elsewhere</title>');
  });
  await new Promise((done) => foreign.listen(0, '127.0.0.1', done));
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
    const outcome = await page.evaluate(async ([target, socket]) => {
      const read = await fetch(target).then((r) => r.text()).then(() => 'read', (e) => `refused: ${e.name}`);
      const opened = await new Promise((done) => {
        const ws = new WebSocket(socket);
        ws.onopen = () => done('opened');
        ws.onerror = () => done('refused');
      });
      return { read, opened };
    }, [pageUrl, socketUrl]);
    assert.deepEqual(outcome, { read: 'refused: TypeError', opened: 'refused' });
    await page.close();
  } finally {
    foreign.close();
  }
  await own.close();
  await host.control('host.close', { label: 'hud' });
});
