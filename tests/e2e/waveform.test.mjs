// The level line's state, VoiceWaveform, against tables of levels and times. The script is
// run as the page runs it, in a context of its own.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { ROOT } from './support.mjs';

function loadWaveform() {
  const window = {};
  vm.runInNewContext(readFileSync(join(ROOT, 'pages', 'waveform.js'), 'utf8'), { window, Math, Number });
  return window.VoiceWaveform;
}

const VoiceWaveform = loadWaveform();
const plain = (value) => JSON.parse(JSON.stringify(value));
const close = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-4, `${what}: ${actual} vs ${expected}`);

function points(path) {
  return path.split(' ').map((p) => {
    const [x, y] = p.slice(1).split(',');
    return { cmd: p[0], x, y };
  });
}

test('setLevel clamps the level, draws silence for what is not a number and keeps 600 ms of history', () => {
  const rows = [[1.5, 1], [-0.2, 0], [0.25, 0.25], [Number.NaN, 0], [Infinity, 0], [null, 0], [undefined, 0], ['0.5', 0]];
  for (const [given, target] of rows) {
    const w = new VoiceWaveform();
    w.setLevel(given, 5);
    assert.equal(w.target, target, String(given));
    assert.equal(w.lastInput, 5);
  }
  const w = new VoiceWaveform();
  for (let t = 0; t <= 1000; t += 100) w.setLevel(t / 1000, t);
  // One sample older than the window stays as the predecessor.
  assert.deepEqual(plain(w.history.map((s) => s.time)), [300, 400, 500, 600, 700, 800, 900, 1000]);
  const two = new VoiceWaveform();
  two.setLevel(0.1, 0);
  two.setLevel(0.2, 5000);
  assert.equal(two.history.length, 2, 'two samples stay whatever their age');
});

test('levelAt interpolates between the samples around a time', () => {
  const w = new VoiceWaveform();
  assert.equal(w.levelAt(10), 0, 'no history');
  w.history = [{ time: 0, level: 0 }, { time: 100, level: 1 }, { time: 200, level: 0.5 }, { time: 200, level: 0.7 }];
  const rows = [[-50, 0], [0, 0], [50, 0.5], [100, 1], [150, 0.75], [199, 0.505], [200, 0.5], [250, 0.7], [1e9, 0.7]];
  for (const [time, level] of rows) close(w.levelAt(time), level, `at ${time}`);
});

test('advance rises fast, falls slower, sinks without fresh input and turns the carrier by time', () => {
  const w = new VoiceWaveform();
  w.setLevel(1, 0);
  // [now, reduced motion, level after, carrier phase after]
  const rows = [
    [0, false, 0, 0],
    [35, false, 1 - Math.exp(-1), 0.21],
    [70, false, 1 - Math.exp(-2), 0.42],
    [240, true, 1 - Math.exp(-2) * Math.exp(-170 / 35), 0.42],          // input exactly 240 ms old still counts
    [340, false, (1 - Math.exp(-2) * Math.exp(-170 / 35)) * Math.exp(-1), 1.02],  // stale: falls to 0 with 100 ms
    [330, false, (1 - Math.exp(-2) * Math.exp(-170 / 35)) * Math.exp(-1), 1.02],  // time going back moves nothing
    [1340, false, 0, (1.02 + 6.06) % (2 * Math.PI)],                    // below 0.001 becomes 0
  ];
  for (const [now, reduced, level, phase] of rows) {
    const path = w.advance(now, reduced);
    close(w.level, level, `level at ${now}`);
    close(w.phase, phase, `phase at ${now}`);
    assert.equal(w.lastTime, now);
    assert.equal(path, w.path(reduced));
  }
  w.setLevel(0.4, 2000);
  w.advance(2100, false);
  close(w.level, 0.4 * (1 - Math.exp(-760 / 35)), 'a late new input rises again');
});

test('path: 121 points, flat in silence, the newest level at the right and the oldest at the left', () => {
  const w = new VoiceWaveform();
  const flat = points(w.path(false));
  assert.equal(flat.length, 121);
  assert.deepEqual(flat.slice(0, 3), [{ cmd: 'M', x: '0.00', y: '16.00' }, { cmd: 'L', x: '2.50', y: '16.00' },
    { cmd: 'L', x: '5.00', y: '16.00' }]);
  assert.deepEqual(flat[120], { cmd: 'L', x: '300.00', y: '16.00' });
  assert.ok(flat.every((p) => p.y === '16.00'));

  // Full level for the whole span, carrier standing still: y = 16 - 14 sin²(πx) sin(16πx).
  w.level = 1;
  w.lastTime = 1000;
  w.history = [{ time: 0, level: 1 }, { time: 1000, level: 1 }];
  const full = points(w.path(true));
  assert.deepEqual(full[4], { cmd: 'L', x: '10.00', y: '15.85' });
  assert.deepEqual(full[64], { cmd: 'L', x: '160.00', y: '2.23' });
  assert.equal(full[60].y, '16.00');

  // A level that rose from 0 (520 ms ago) to 1 (now): the left edge is calm, the right loud.
  w.history = [{ time: 520, level: 0 }, { time: 1000, level: 1 }];
  const ramp = points(w.path(true));
  assert.deepEqual(ramp[64], { cmd: 'L', x: '160.00', y: '8.66' });
  const swing = (p) => Math.abs(Number(p.y) - 16);
  assert.ok(Math.max(...ramp.slice(0, 16).map(swing)) < 0.3);
  assert.ok(Math.max(...ramp.slice(60, 90).map(swing)) > 5);

  // The carrier phase moves the waves unless reduced motion is asked.
  w.phase = Math.PI / 2;
  assert.notEqual(w.path(false), w.path(true));
  assert.equal(w.path(true), points(w.path(true)).map((p) => `${p.cmd}${p.x},${p.y}`).join(' '));

  w.reset();
  assert.deepEqual([w.level, w.target, w.phase, w.lastTime, w.lastInput, w.history.length], [0, 0, 0, null, null, 0]);
});
