// The settings page in all 14 interface languages, at its window's size and at its
// smallest: every tab, the states with texts of their own, and both dialogs.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { harness, eventually, catalog, UI_LOCALES } from './support.mjs';
import { settingsReplies, HISTORY_FULL, HOTKEY_TAKEN } from './fixtures.mjs';
import { check, shot } from './layout.mjs';

const h = harness();
before(() => h.start());
after(() => h.stop());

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
      // The longest toast of the account tab: a sign-out the keyring refused.
      const refused = catalog(locale)['error.signout_credential_store'];
      await h.host.control('host.reply', { command: 'sign_out', reject: refused });
      await page.click('#signout');
      await eventually(() => page.evaluate((text) => document.getElementById('toast').textContent === text, refused),
        'the sign-out refusal');
      await check(page, `${locale} ${size} sign-out refused`, { vertical: true });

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
}
