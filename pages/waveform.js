// The HUD's level line: a carrier wave whose height follows the microphone level of the
// last 480 ms, from the oldest at the left edge to the newest at the right.
'use strict';

(() => {
  const WINDOW_MS = 600;        // how much level history is kept for interpolation
  const SPAN_MS = 480;          // what the width of the line shows
  const STALE_INPUT_MS = 240;   // without a newer level the line sinks to silence
  const RISE_MS = 35;
  const FALL_MS = 100;
  const CARRIER_PER_MS = 0.006; // radians per ms, the same speed at every frame rate
  const POINTS = 120;
  const WIDTH = 300;
  const MIDDLE = 16;
  const AMPLITUDE = 14;
  const TWO_PI = 2 * Math.PI;

  class VoiceWaveform {
    constructor() {
      this.reset();
    }

    reset() {
      this.level = 0;
      this.target = 0;
      this.phase = 0;
      this.lastTime = null;
      this.lastInput = null;
      this.history = [];
    }

    setLevel(level, now) {
      // A null or otherwise unusable level draws silence.
      this.target = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
      this.lastInput = now;
      this.history.push({ time: now, level: this.target });
      // Keep one sample older than the window as the predecessor for interpolation.
      while (this.history.length > 2 && this.history[1].time < now - WINDOW_MS) this.history.shift();
    }

    advance(now, reducedMotion) {
      const dt = this.lastTime === null ? 0 : Math.max(0, now - this.lastTime);
      this.lastTime = now;
      // A stalled poll must not freeze a loud line.
      const fresh = this.lastInput !== null && now - this.lastInput <= STALE_INPUT_MS;
      const goal = fresh ? this.target : 0;
      const tau = goal > this.level ? RISE_MS : FALL_MS;
      this.level += (goal - this.level) * (1 - Math.exp(-dt / tau));
      if (this.level < 0.001) this.level = 0;
      if (!reducedMotion) this.phase = (this.phase + dt * CARRIER_PER_MS) % TWO_PI;
      return this.path(reducedMotion);
    }

    path(reducedMotion) {
      const p = reducedMotion ? 0 : this.phase;
      const now = this.lastTime === null ? 0 : this.lastTime;
      const points = [];
      for (let i = 0; i <= POINTS; i += 1) {
        const x = i / POINTS;
        const envelope = Math.sin(Math.PI * x) ** 2;
        const carrier = Math.sin(16 * Math.PI * x - p);
        const recent = this.levelAt(now - (1 - x) * SPAN_MS);
        const amplitude = AMPLITUDE * Math.min(this.level, recent);
        const y = MIDDLE - amplitude * envelope * carrier;
        points.push(`${i === 0 ? 'M' : 'L'}${(x * WIDTH).toFixed(2)},${y.toFixed(2)}`);
      }
      return points.join(' ');
    }

    levelAt(time) {
      const history = this.history;
      if (history.length === 0) return 0;
      let previous = history[0];
      for (const sample of history) {
        if (sample.time >= time) {
          const span = sample.time - previous.time;
          const mix = span === 0 ? 0 : Math.min(1, Math.max(0, (time - previous.time) / span));
          return previous.level + (sample.level - previous.level) * mix;
        }
        previous = sample;
      }
      return history[history.length - 1].level;
    }
  }

  window.VoiceWaveform = VoiceWaveform;
})();
