// Shared pieces of the browser tests: the page host program or the program itself, their
// test-control channel and headless Chromium.

import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD_DIR = process.env.QUILLFEN_BUILD_DIR || join(ROOT, 'build', 'dev');
const CHROMIUM = process.env.QUILLFEN_CHROMIUM || '/usr/bin/chromium';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Starts the page test host and waits for its test-control handover.
export async function startHost(extraArgs = []) {
  return startWithControl(join(BUILD_DIR, 'tests', 'quillfen_page_test_host'), extraArgs, process.env);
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
export async function openPage(browser, host, label) {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    window.__events = [];
    window.__closeRequests = 0;
    window.close = () => { window.__closeRequests += 1; };
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
    });
    for (const name of ['quota-changed', 'history-changed', 'output-language-changed']) {
      window.addEventListener(name, () => window.__events.push(name));
    }
  });
  const { url } = await host.control('page.open', { label });
  await page.goto(url);
  return page;
}

// Polls `probe` until it gives a truthy value.
export async function eventually(probe, what, timeoutMs = 10000) {
  const start = Date.now();
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}
