// The pages in Chromium under the policy they are served with: each page's inline script
// runs because its hash is in the policy, and a one-character change made without
// generating the table again is refused.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, launchBrowser, openPage, eventually } from './support.mjs';

const PAGES = [
  { label: 'hud', page: 'index.html' },
  { label: 'settings', page: 'settings.html' },
  { label: 'signin', page: 'signin.html' },
];

let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withHost(args, body) {
  const host = await startHost(args);
  try {
    await body(host);
  } finally {
    await host.stop();
  }
}

test('each page runs its inline script under the served policy', async () => {
  await withHost([], async (host) => {
    for (const { label, page: file } of PAGES) {
      await host.control('host.create', { label, page: file });
      const page = await openPage(browser, host, label);
      // The page's own script asked for its texts and bound them.
      await eventually(async () => (await page.evaluate(() => document.documentElement.lang)) === 'en',
        `${file} in its language`);
      assert.ok((await host.control('host.invocations')).some((c) => c.label === label && c.command === 'ui_bundle'), file);
      assert.deepEqual(await page.evaluate(() => window.__violations), [], file);
      // The style element carries the response's nonce, so its rules apply (a browser's own margin is 8px).
      const margin = await page.evaluate(() => getComputedStyle(document.body).marginTop);
      assert.equal(margin, '0px', file);
      await page.close();
    }
  });
});

test('a page changed by one character without regenerating loses its inline script', async () => {
  await withHost(['--tamper-inline-scripts'], async (host) => {
    for (const { label, page: file } of PAGES) {
      await host.control('host.create', { label, page: file });
      const page = await openPage(browser, host, label);
      const violations = await eventually(async () => {
        const seen = await page.evaluate(() => window.__violations);
        return seen.length ? seen : null;
      }, `the refusal of ${file}'s script`);
      assert.deepEqual(violations, [{ directive: 'script-src-elem', blocked: 'inline' }], file);
      // The bridge, a same-origin file, still runs; the page's own script never asked for its texts.
      assert.equal(await page.evaluate(() => typeof window.__QUILLFEN__.core.invoke), 'function', file);
      const calls = await host.control('host.invocations');
      assert.ok(!calls.some((c) => c.label === label), file);
      await page.close();
    }
  });
});
