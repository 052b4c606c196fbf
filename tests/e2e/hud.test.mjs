// The HUD page: what the card shows for each phase, the polling (one call at a time, never
// an older reply over a newer one, faster while the microphone is open), the dedupe of
// renders, and when the level line moves.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { harness, seen, settle, calls, eventually, HOSTILE } from './support.mjs';
import { phase, listening } from './fixtures.mjs';

const h = harness();
before(() => h.start());
after(() => h.stop());

const START = Date.parse('2025-03-01T10:00:00Z');
const VIEW = { width: 480, height: 148 };
const RED = 'rgb(226, 86, 75)';
const AMBER = 'rgb(201, 162, 39)';
const BLUE = 'rgb(91, 147, 240)';
const GREY = 'rgb(138, 148, 154)';
const SOFT = 'rgb(168, 180, 180)';

function card(page) {
  return page.evaluate(() => {
    const hud = document.getElementById('hud');
    const clock = document.getElementById('clock');
    return {
      phase: hud.dataset.phase,
      ending: hud.hasAttribute('data-ending'),
      title: document.getElementById('state').textContent,
      hint: document.getElementById('hint').textContent,
      clock: clock.textContent,
      clockEnding: clock.hasAttribute('data-ending'),
      clockSize: getComputedStyle(clock).fontSize,
      clockColor: getComputedStyle(clock).color,
      dot: getComputedStyle(document.querySelector('.dot')).backgroundColor,
      glow: getComputedStyle(hud).boxShadow,
      line: getComputedStyle(document.getElementById('line')).display !== 'none',
      lineColor: getComputedStyle(document.getElementById('wave')).stroke,
      elements: hud.querySelectorAll('img, b').length,
    };
  });
}

test('the card for each phase: title, hint, clock and colours', async () => {
  const rows = [
    { payload: phase('idle'), title: 'Ready', hint: 'Hold Ctrl+Alt+Space to talk', clock: '', dot: SOFT, line: false },
    { payload: phase('idle', { releaseEdge: false, hotkey: 'F9' }), title: 'Ready', hint: 'Press F9 to start', clock: '', dot: SOFT },
    { payload: listening(65_400), title: 'Listening', hint: 'release to end', clock: '1:05', dot: RED, line: true, glow: true },
    { payload: listening(600_000, { releaseEdge: false }), title: 'Listening', hint: 'press again to end', clock: '10:00', dot: RED },
    { payload: listening(113_200, { remaining: 7 }), title: 'Listening', hint: 'release to end', clock: '7', dot: AMBER,
      ending: true, line: true },
    { payload: { ...listening(3000), phase: 'finishing' }, title: 'Listening', hint: 'release to end', clock: '0:03', dot: RED },
    { payload: phase('working'), title: 'Recognising', hint: 'Just a moment', clock: '', dot: BLUE, line: true, glow: true },
    { payload: phase('not-signed-in'), title: 'Not signed in', hint: 'Click the tray icon to sign in', clock: '', dot: AMBER,
      line: false, glow: false },
    { payload: phase('failed', { detail: 'Could not save.' }), title: 'Something went wrong', hint: 'Could not save.', dot: RED,
      line: false, glow: false },
    { payload: phase('failed'), title: 'Something went wrong', hint: '', dot: RED },
    { payload: phase('out-of-credits'), title: "Today's credits are used up", hint: 'Redeem a code in Settings', dot: GREY },
    { payload: phase('out-of-credits', { detail: 'Back in about 3 h · Redeem a code in Settings' }),
      title: "Today's credits are used up", hint: 'Back in about 3 h · Redeem a code in Settings', dot: GREY },
    { payload: phase('rebooting'), title: 'Ready', hint: 'Hold Ctrl+Alt+Space to talk', dot: SOFT, dataPhase: 'rebooting' },
    { payload: { detail: '', hotkey: 'F9', releaseEdge: true }, title: 'Ready', hint: 'Hold F9 to talk', dot: SOFT, dataPhase: 'idle' },
    { payload: phase('failed', { detail: HOSTILE }), title: 'Something went wrong', hint: HOSTILE, dot: RED },
  ];
  const page = await h.open('hud', 'index.html', { viewport: VIEW, replies: { current_phase: { resolve: phase('idle') } } });
  for (const row of rows) {
    await h.host.control('host.reply', { command: 'current_phase', resolve: row.payload });
    // A poll after the new reply was scripted, and its answer handled.
    await seen(h.host, 'current_phase', (await calls(h.host, 'current_phase')).length + 1);
    await settle(page);
    const what = JSON.stringify(row.payload);
    const shown = await card(page);
    assert.equal(shown.title, row.title, what);
    assert.equal(shown.hint, row.hint, what);
    assert.equal(shown.phase, row.dataPhase ?? row.payload.phase, what);
    if (row.clock !== undefined) assert.equal(shown.clock, row.clock, what);
    assert.equal(shown.dot, row.dot, what);
    assert.equal(shown.ending, row.ending === true, what);
    assert.equal(shown.clockEnding, row.ending === true, what);
    if (row.ending) {
      assert.equal(shown.clockSize, '20px', what);
      assert.equal(shown.clockColor, AMBER, what);
      assert.equal(shown.lineColor, AMBER, what);
      assert.match(shown.glow, /rgba\(201, 162, 39/, what);
    }
    if (row.line !== undefined) assert.equal(shown.line, row.line, what);
    if (row.glow !== undefined) assert.equal(shown.glow !== 'none', row.glow, what);
    assert.equal(shown.elements, 0, what);
  }
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

// Moves the page's fake clock on in steps of `ms`, letting each poll's reply arrive.
async function tick(page, ms, times = 1) {
  for (let i = 0; i < times; i += 1) {
    await page.clock.runFor(ms);
    await settle(page);
  }
}

test('a poll waits for the one before it, and a late older reply never replaces a newer one', async () => {
  const page = await h.open('hud', 'index.html', { viewport: VIEW, clock: START, replies: { current_phase: { hold: true } } });
  await seen(h.host, 'current_phase');
  await tick(page, 200, 5);
  assert.equal((await calls(h.host, 'current_phase')).length, 1, 'polls while one is unanswered');

  // A poll unanswered for long no longer holds the next one back.
  await tick(page, 2000);
  assert.equal((await calls(h.host, 'current_phase')).length, 2);
  await h.host.control('host.answer', { command: 'current_phase', nth: 1, resolve: listening(2000) });
  await h.host.control('host.answer', { command: 'current_phase', nth: 0, resolve: phase('idle') });
  await settle(page);
  assert.equal((await card(page)).phase, 'listening');
});

test('asked to draw before its window is shown, the page reads the phase, draws it, then answers', async () => {
  const page = await h.open('hud', 'index.html', { viewport: VIEW, clock: START, replies: { current_phase: { resolve: phase('idle') } } });
  await eventually(async () => (await card(page)).title === 'Ready' && (await card(page)).hint !== '', 'the first render');
  await h.host.control('host.reply', { command: 'current_phase', hold: true });
  const before = (await calls(h.host, 'current_phase')).length;

  const request = await h.host.control('host.draw', { label: 'hud' });
  await seen(h.host, 'current_phase', before + 1);
  await settle(page);
  assert.deepEqual(await h.host.control('host.drawn'), [], 'answered before the phase was read');

  const failed = phase('failed', { detail: 'Choose another talk key.' });
  await h.host.control('host.answer', { command: 'current_phase', nth: 0, resolve: failed });
  await eventually(async () => (await h.host.control('host.drawn')).length === 1, 'the answer');
  assert.deepEqual(await h.host.control('host.drawn'), [{ label: 'hud', request }]);
  const shown = await card(page);
  assert.deepEqual([shown.phase, shown.hint], ['failed', 'Choose another talk key.']);
  assert.equal((await calls(h.host, 'current_phase')).length, before + 1, 'one read for the show');
});

test('the card is rewritten only when what it shows changes, and polls run faster while listening', async () => {
  const page = await h.open('hud', 'index.html', { viewport: VIEW, clock: START, replies: { current_phase: { resolve: phase('idle') } } });
  // The hint is written by the first poll's render only (the title is bound before it).
  await eventually(async () => (await card(page)).hint === 'Hold Ctrl+Alt+Space to talk', 'the first render');
  await page.evaluate(() => {
    window.__renders = 0;
    new MutationObserver(() => { window.__renders += 1; })
      .observe(document.getElementById('state'), { childList: true, characterData: true, subtree: true });
  });
  const before = (await calls(h.host, 'current_phase')).length;
  await tick(page, 200, 3);
  assert.equal((await calls(h.host, 'current_phase')).length, before + 3, 'one poll per 200 ms while idle');
  assert.equal(await page.evaluate(() => window.__renders), 0, 'the same payload renders once');

  await h.host.control('host.reply', { command: 'current_phase', resolve: phase('idle', { detail: 'changed' }) });
  await tick(page, 200);
  assert.equal(await page.evaluate(() => window.__renders), 1, 'a new detail renders again');
  assert.equal((await card(page)).hint, 'changed');

  await h.host.control('host.reply', { command: 'current_phase', resolve: listening(1000) });
  await tick(page, 200);
  const listeningFrom = (await calls(h.host, 'current_phase')).length;
  await tick(page, 60, 5);
  assert.equal((await calls(h.host, 'current_phase')).length, listeningFrom + 5, 'one poll per 60 ms while listening');

  await h.host.control('host.reply', { command: 'current_phase', resolve: phase('working') });
  await tick(page, 60);
  const workingFrom = (await calls(h.host, 'current_phase')).length;
  await tick(page, 60, 3);
  assert.equal((await calls(h.host, 'current_phase')).length, workingFrom, 'no 60 ms polls once working');
  await tick(page, 20);
  assert.equal((await calls(h.host, 'current_phase')).length, workingFrom + 1);
});

const FLAT = Array.from({ length: 121 }, (_, i) => `${i === 0 ? 'M' : 'L'}${(i * 2.5).toFixed(2)},16.00`).join(' ');

function lineShape(page) {
  return page.evaluate(() => {
    const d = document.getElementById('wave').getAttribute('d');
    const ys = [...d.matchAll(/,(-?[0-9.]+)/g)].map((m) => Number(m[1]));
    return { d, swing: Math.max(...ys.map((y) => Math.abs(y - 16))), samples: waveform.history.length, frame };
  });
}

test('the level line moves while listening, lies flat once working and starts flat for a new round', async () => {
  const page = await h.open('hud', 'index.html', {
    viewport: VIEW, clock: START, replies: { current_phase: { resolve: listening(1000, { level: 0.8 }) } },
  });
  await seen(h.host, 'current_phase');
  await tick(page, 60, 8);
  assert.ok((await lineShape(page)).swing > 3, 'a loud line');

  await h.host.control('host.reply', { command: 'current_phase', resolve: phase('working') });
  await tick(page, 60, 2);
  const working = await lineShape(page);
  assert.equal(working.d, FLAT);
  assert.equal(working.frame, 0, 'no frames once the capture ended');

  // A new round seen as elapsedMs going backwards, with no other phase between.
  await h.host.control('host.reply', { command: 'current_phase', resolve: listening(9000, { level: 0.9 }) });
  await tick(page, 60, 6);
  assert.ok((await lineShape(page)).samples > 3);
  await h.host.control('host.reply', { command: 'current_phase', resolve: listening(40, { level: 0 }) });
  await tick(page, 60);
  assert.equal((await lineShape(page)).samples, 1, 'the history restarts with the new round');

  // A level that is not a number draws silence, and the clock of a null elapsed stays empty.
  await h.host.control('host.reply', { command: 'current_phase', resolve: listening(500, { level: null, elapsed: null }) });
  await tick(page, 60, 10);
  const silent = await lineShape(page);
  assert.ok(silent.swing < 0.01, `swing ${silent.swing}`);
  assert.equal((await card(page)).clock, '');
});

test('with reduced motion the dot and the working line stand still; a flat card fills the window', async () => {
  const motion = (page) => page.evaluate(() => ({
    dot: getComputedStyle(document.querySelector('.dot')).animationName,
    line: getComputedStyle(document.getElementById('line')).animationName,
    lineOpacity: getComputedStyle(document.getElementById('line')).opacity,
  }));
  const rows = [
    { reducedMotion: 'no-preference', payload: listening(1000), want: { dot: 'breathe', line: 'none', lineOpacity: '1' } },
    { reducedMotion: 'no-preference', payload: phase('working'), want: { dot: 'none', line: 'pulse' } },
    { reducedMotion: 'reduce', payload: listening(1000), want: { dot: 'none', line: 'none', lineOpacity: '1' } },
    { reducedMotion: 'reduce', payload: phase('working'), want: { dot: 'none', line: 'none', lineOpacity: '0.7' } },
  ];
  for (const { reducedMotion, payload, want } of rows) {
    const page = await h.open('hud', 'index.html', { viewport: VIEW, reducedMotion, replies: { current_phase: { resolve: payload } } });
    await eventually(async () => (await card(page)).phase === payload.phase, payload.phase);
    const now = await motion(page);
    for (const [key, value] of Object.entries(want)) assert.equal(now[key], value, `${reducedMotion} ${payload.phase} ${key}`);
  }

  const page = await h.open('hud', 'index.html', { viewport: VIEW, replies: { current_phase: { resolve: phase('idle', { flat: true }) } } });
  await eventually(() => page.evaluate(() => document.documentElement.hasAttribute('data-flat')), 'the flat card');
  const flat = await page.evaluate(() => {
    const hud = document.getElementById('hud');
    const r = hud.getBoundingClientRect();
    const s = getComputedStyle(hud);
    return [r.left, r.top, r.width, r.height, s.borderTopLeftRadius, s.boxShadow, s.borderTopWidth];
  });
  assert.deepEqual(flat, [0, 0, VIEW.width, VIEW.height, '0px', 'none', '0px']);
});
