// Shared pieces of the browser tests: the page host program or the program itself, their
// test-control channel and headless Chromium.

import { spawn } from 'node:child_process';
import https from 'node:https';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD_DIR = process.env.QUILLFEN_BUILD_DIR || join(ROOT, 'build', 'dev');
const CHROMIUM = process.env.QUILLFEN_CHROMIUM || '/usr/bin/chromium';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Starts the page test host and waits for its test-control handover. `env` is added to
// the host's environment.
export async function startHost(extraArgs = [], env = {}) {
  return startWithControl(join(BUILD_DIR, 'tests', 'quillfen_page_test_host'), extraArgs, { ...process.env, ...env });
}

// Starts the program itself in test mode, in a fresh app-data folder and runtime folder of
// its own; `settings` (an object) becomes its settings.json before it starts.
export async function startProgram({ settings } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'quillfen-e2e-program-'));
  const appData = join(home, 'appdata');
  const runtime = join(home, 'runtime');
  mkdirSync(join(appData, 'Quillfen'), { recursive: true, mode: 0o700 });
  mkdirSync(runtime, { mode: 0o700 });
  if (settings) writeFileSync(join(appData, 'Quillfen', 'settings.json'), JSON.stringify(settings, null, 2));
  const env = { ...process.env, APPDATA: appData, XDG_RUNTIME_DIR: runtime };
  const started = await startWithControl(join(BUILD_DIR, 'quillfen'), [], env, home);
  return { ...started, appData };
}

async function startWithControl(program, extraArgs, env, ownFolder) {
  const folder = mkdtempSync(join(tmpdir(), 'quillfen-e2e-'));
  const handover = join(folder, 'control.json');
  if (!existsSync(program)) throw new Error(`no program at ${program}; build first`);
  const child = spawn(program, [`--test-control=${handover}`, ...extraArgs],
    { stdio: ['ignore', 'inherit', 'inherit'], env, cwd: folder });
  let exited = false;
  child.on('exit', () => { exited = true; });
  for (let waited = 0; !existsSync(handover); waited += 10) {
    if (exited || waited > 20000) throw new Error(`${program} did not start`);
    await sleep(10);
  }
  const { base_url: baseUrl, token } = JSON.parse(readFileSync(handover, 'utf8'));

  async function control(command, args = {}) {
    const response = await fetch(`${baseUrl}/_qf/test`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ command, args }),
    });
    if (response.status !== 200) throw new Error(`test control answered ${response.status}`);
    const reply = await response.json();
    if (!reply.ok) throw new Error(reply.error);
    return reply.value;
  }

  async function stop() {
    if (!exited) {
      const gone = new Promise((done) => child.on('exit', done));
      child.kill('SIGTERM');
      await gone;
    }
    rmSync(folder, { recursive: true, force: true });
    if (ownFolder) rmSync(ownFolder, { recursive: true, force: true });
  }

  return { baseUrl, control, stop, alive: () => !exited };
}

// Starts the service double program in a folder of its own and waits for its address.
// `request` reaches it over HTTPS, trusting only its CA: its API and its /_double/ paths.
export async function startServiceDouble() {
  const folder = mkdtempSync(join(tmpdir(), 'quillfen-double-'));
  const info = join(folder, 'double.json');
  const program = join(BUILD_DIR, 'tests', 'service', 'quillfen-service-double');
  if (!existsSync(program)) throw new Error(`no service double at ${program}; build first`);
  const child = spawn(program, ['--dir', folder], { stdio: ['ignore', 'pipe', 'inherit'] });
  let exited = false;
  child.on('exit', () => { exited = true; });
  // Its one line of output comes once the file is written and it serves.
  const line = await new Promise((done, failed) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) done(text.slice(0, text.indexOf('\n')));
    });
    child.on('exit', () => failed(new Error('the service double did not start')));
  });
  const { base_url: baseUrl, ca_file: caFile } = JSON.parse(line);
  const ca = readFileSync(caFile);

  function request(method, path, body) {
    return new Promise((done, failed) => {
      const call = https.request(`${baseUrl}${path}`, { method, ca, headers: { 'content-type': 'application/json' } },
        (response) => {
          const chunks = [];
          response.on('data', (chunk) => chunks.push(chunk));
          response.on('end', () => done({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
        });
      call.on('error', failed);
      call.end(body === undefined ? undefined : JSON.stringify(body));
    });
  }

  async function stop() {
    if (!exited) {
      const gone = new Promise((done) => child.on('exit', done));
      child.kill('SIGTERM');
      await gone;
    }
    rmSync(folder, { recursive: true, force: true });
  }

  return { file: info, request, stop };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// Opens a window's page in a new browser page, as the program opens it for a person: a
// one-time launch address that redirects to the tokened page. Policy violations, the
// program's DOM events and the page's requests to close its window are recorded before any
// of its scripts run. (A test page's history starts with a blank entry, so Chromium would
// refuse the close that an app window of its own carries out.)
//
// options: viewport {width, height}, colorScheme, reducedMotion, and clock (a start time in
// ms): the page's timers, frames and dates then run on a paused fake clock that the test
// moves on with page.clock.runFor.
export async function openPage(browser, host, label, options = {}) {
  const { viewport, colorScheme, reducedMotion, clock } = options;
  const page = await browser.newPage({ viewport, colorScheme, reducedMotion });
  await page.addInitScript(() => {
    window.__violations = [];
    window.__events = [];
    window.__closeRequests = 0;
    window.close = () => { window.__closeRequests += 1; };
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
    });
    for (const name of ['quota-changed', 'history-changed', 'output-language-changed', 'ui-language-changed']) {
      window.addEventListener(name, () => window.__events.push(name));
    }
  });
  if (clock !== undefined) {
    // The installed clock runs until paused; the pause lies ahead of any time it can have
    // reached meanwhile, and no page has set a timer yet.
    await page.clock.install({ time: clock });
    await page.clock.pauseAt(clock + 60_000);
  }
  const { url } = await host.control('page.open', { label });
  await page.goto(url);
  return page;
}

// Polls `probe` until it gives a truthy value. A probe that throws (a page reloading
// under it) counts as not yet.
export async function eventually(probe, what, timeoutMs = 10000) {
  const start = Date.now();
  let fault = null;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      fault = error;
    }
    if (Date.now() - start > timeoutMs) {
      throw new Error(`timed out waiting for ${what}${fault ? ` (last fault: ${fault.message})` : ''}`);
    }
    await sleep(20);
  }
}

// Scripts the host's replies: {command: {resolve: V} | {reject: TEXT} | {hold: true}}.
export async function script(host, replies) {
  for (const [command, reply] of Object.entries(replies)) await host.control('host.reply', { command, ...reply });
}

// The calls of one command the host has seen, in order.
export async function calls(host, command) {
  return host.control('host.invocations', { command });
}

// Waits until the host has seen `n` calls of `command` and gives them.
export async function seen(host, command, n = 1) {
  return eventually(async () => {
    const list = await calls(host, command);
    return list.length >= n ? list : null;
  }, `${n} call(s) of ${command}`);
}

// Two round trips over the page's socket: every reply the host sent before has reached
// the page's handlers, and every call those handlers made is at the host.
export async function settle(page) {
  for (let i = 0; i < 2; i += 1) await page.evaluate(() => window.__QUILLFEN__.core.invoke('echo', {}));
}

// One host and one browser for a test file, with a fresh window per test. Pages are made
// once and only navigated to each new window (making a page is slow); a page on a fake
// clock is made afresh, as its clock cannot be taken back.
export function harness() {
  const state = { host: null, browser: null, reusable: null, spent: [], labels: [] };
  return {
    get host() { return state.host; },
    get browser() { return state.browser; },
    async start() {
      state.browser = await launchBrowser();
      state.host = await startHost();
    },
    async stop() {
      await state.browser?.close();
      await state.host?.stop();
    },
    // Closes the last test's windows, resets the host, scripts its replies and shows the
    // window's page.
    async open(label, file, { replies = {}, locale, setting, ...options } = {}) {
      const host = state.host;
      for (const opened of state.labels.splice(0)) await host.control('host.close', { label: opened }).catch(() => {});
      for (const page of state.spent.splice(0)) await page.close();
      await host.control('host.reset');
      if (locale) await host.control('host.ui', { locale, setting: setting ?? locale });
      await script(host, replies);
      await host.control('host.create', { label, page: file });
      state.labels.push(label);
      if (options.clock !== undefined) {
        const page = await openPage(state.browser, host, label, options);
        state.spent.push(page);
        return page;
      }
      if (!state.reusable) {
        state.reusable = await openPage(state.browser, host, label, options);
        return state.reusable;
      }
      // The window's size and media are set before the page loads: a page measures itself
      // as soon as its texts are in (the sign-in page fits its window to itself then).
      const page = state.reusable;
      await page.setViewportSize(options.viewport ?? { width: 1280, height: 720 });
      await page.emulateMedia({ colorScheme: options.colorScheme ?? 'light', reducedMotion: options.reducedMotion ?? 'no-preference' });
      await navigate(page, host, label);
      return page;
    },
  };
}

async function navigate(page, host, label) {
  const { url } = await host.control('page.open', { label });
  await page.goto(url);
}

// A folder under the build tree for what the browser tests leave behind (screenshots).
export function artifactDir(name) {
  const dir = join(BUILD_DIR, 'e2e-artifacts', name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The text an element shows, and whether any element matches a selector.
export const textOf = (page, selector) => page.locator(selector).first().textContent();
export const count = (page, selector) => page.locator(selector).count();

// The 14 interface languages.
export const UI_LOCALES = ['zh-CN', 'zh-TW', 'en', 'de', 'es', 'fr', 'id', 'it', 'ja', 'ko', 'pt', 'ru', 'th', 'vi'];

// The English catalog, to compare what a page shows with the program's own texts.
export function catalog(locale = 'en') {
  const base = JSON.parse(readFileSync(join(ROOT, 'data', 'ui', 'zh-CN.json'), 'utf8'));
  const own = JSON.parse(readFileSync(join(ROOT, 'data', 'ui', `${locale}.json`), 'utf8'));
  return { ...base, ...own };
}

// Texts that must show as typed: markup, and the replacement patterns of String.replace.
export const HOSTILE = `<img src=x onerror="window.__pwned=1"> $& $' $\` $$ <b>bold</b>`;
