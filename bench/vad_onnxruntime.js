// The speech count of bench/vad_bench.cpp done with onnxruntime-node on the same model and
// the same 120 s of audio: rows built in JavaScript, one run over all 3750 rows, the rows at
// or above 0.35 counted. See vad_vs_onnxruntime.sh.
//   node bench/vad_onnxruntime.js measure MODEL.onnx RUNS     one JSON line of timings (ms)
//   node bench/vad_onnxruntime.js report OURS.json... -- THEIRS.json...
'use strict';
const fs = require('fs');

// The same samples as speechlike() in vad_bench.cpp.
function triangle(i, period) {
  return Math.abs(2 * (i % period) - period) / period - 0.5;
}

function speechlike(n) {
  const s = new Float32Array(n);
  let noise = 12345;
  for (let i = 0; i < n; i++) {
    noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
    const envelope = Math.floor(i / 2667) % 2 === 0 ? 0.375 : 0.015625;
    const voiced = triangle(i, 64) + 0.5 * triangle(i, 128);
    const hiss = ((noise >>> 8) / 16777216 - 0.5) * 0.015625;
    s[i] = envelope * voiced + hiss;
  }
  return s;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function countSpeechMs(ort, session, samples) {
  const rows = Math.floor(samples.length / 512);
  const input = new Float32Array(rows * 576);
  for (let k = 0; k < rows; k++) {
    if (k > 0) input.set(samples.subarray(512 * k - 64, 512 * k), k * 576);
    input.set(samples.subarray(512 * k, 512 * k + 512), k * 576 + 64);
  }
  const zeros = () => new ort.Tensor('float32', new Float32Array(128), [1, 1, 128]);
  const out = await session.run({ input: new ort.Tensor('float32', input, [rows, 576]), h: zeros(), c: zeros() });
  let count = 0;
  for (const p of out.speech_probs.data) if (p >= Math.fround(0.35)) count++;
  return 32 * count;
}

async function measure(modelPath, runs) {
  const ort = require('onnxruntime-node');
  const modelBytes = fs.readFileSync(modelPath);
  const load = [];
  let session;
  for (let i = 0; i < 3; i++) {
    const t = process.hrtime.bigint();
    session = await ort.InferenceSession.create(modelBytes);
    load.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  const samples = speechlike(120 * 16000);
  let speechMs = await countSpeechMs(ort, session, samples);  // warm-up
  const count = [];
  for (let i = 0; i < runs; i++) {
    const t = process.hrtime.bigint();
    speechMs = await countSpeechMs(ort, session, samples);
    count.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  console.log(JSON.stringify({ version: require('onnxruntime-node/package.json').version, load, count, speechMs }));
}

function report(files) {
  const split = files.indexOf('--');
  const ours = { load: [], count: [], speechMs: NaN };
  for (const f of files.slice(0, split)) {
    for (const b of JSON.parse(fs.readFileSync(f, 'utf8')).benchmarks) {
      if (b.run_type !== 'iteration') continue;
      if (b.run_name.startsWith('BM_CountSpeechMs120s')) {
        ours.count.push(b.real_time);
        ours.speechMs = b.speech_ms;
      }
      if (b.run_name.startsWith('BM_LoadVadModel')) ours.load.push(b.real_time);
    }
  }
  const theirs = { load: [], count: [], speechMs: NaN, version: '' };
  for (const f of files.slice(split + 1)) {
    const m = JSON.parse(fs.readFileSync(f, 'utf8'));
    theirs.load.push(...m.load);
    theirs.count.push(...m.count);
    theirs.speechMs = m.speechMs;
    theirs.version = m.version;
  }
  const oc = median(ours.count), tc = median(theirs.count);
  console.log(`onnxruntime-node ${theirs.version}; medians of ${ours.count.length} and ${theirs.count.length} runs`);
  console.log(`count_speech_ms, 120 s:  ours ${oc.toFixed(1)} ms  onnxruntime ${tc.toFixed(1)} ms  -> ${(tc / oc).toFixed(1)}x faster`);
  console.log(`  speech found: ours ${ours.speechMs} ms, onnxruntime ${theirs.speechMs} ms`);
  console.log(`model load:              ours ${median(ours.load).toFixed(2)} ms  onnxruntime ${median(theirs.load).toFixed(1)} ms`);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'measure') {
  measure(args[0], Number(args[1] || 5)).catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else if (mode === 'report') {
  report(args);
} else {
  console.error('usage: vad_onnxruntime.js measure MODEL RUNS | report OURS.json... -- THEIRS.json...');
  process.exit(2);
}
