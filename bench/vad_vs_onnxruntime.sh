#!/usr/bin/env bash
# Times the speech count of a 120 s recording and the model load, ours (bench/vad_bench.cpp,
# release build) beside onnxruntime-node on the same converted model, in alternating rounds
# so that both see the same machine load. Not part of CI: it installs onnxruntime-node from
# npm into a temporary folder (its CPU library ships in the package; the two *_INSTALL
# variables keep its install script from fetching GPU extras).
set -euo pipefail
cd "$(dirname "$0")/.."

ORT_VERSION="${ORT_VERSION:-1.31.1}"
ROUNDS="${ROUNDS:-3}"

cmake --preset release >/dev/null
cmake --build --preset release --target vad_bench >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && ONNXRUNTIME_NODE_INSTALL=skip ONNXRUNTIME_NODE_INSTALL_CUDA=skip \
  npm install --no-audit --no-fund --loglevel=error "onnxruntime-node@$ORT_VERSION" >/dev/null)

ours=() theirs=()
for round in $(seq "$ROUNDS"); do
  build/release/bench/vad_bench --benchmark_filter='BM_CountSpeechMs120s|BM_LoadVadModel' \
    --benchmark_repetitions=5 --benchmark_out="$work/ours$round.json" --benchmark_out_format=json \
    >/dev/null 2>"$work/ours$round.log"
  NODE_PATH="$work/node_modules" node bench/vad_onnxruntime.js measure data/vad/model.onnx 5 >"$work/theirs$round.json"
  ours+=("$work/ours$round.json")
  theirs+=("$work/theirs$round.json")
done
node bench/vad_onnxruntime.js report "${ours[@]}" -- "${theirs[@]}"
