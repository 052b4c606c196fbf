#!/usr/bin/python3
"""A plain numpy reading of the voice-activity model's 25 operators, in float64.

It gives the golden speech probabilities the runner's tests compare against
(tests/data/vad/golden.json). Only the operator forms that data/vad/model.onnx uses are
here; it is a reference, not a runtime.

Usage (Debian's python3-onnx and python3-numpy):
  /usr/bin/python3 tools/vad_model/reference.py data/vad/model.onnx tests/data/vad
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def pad(x, pads, mode):
    rank = x.ndim
    widths = [(int(pads[i]), int(pads[i + rank])) for i in range(rank)]
    return np.pad(x, widths, mode="reflect" if mode == b"reflect" else "constant")


def conv1d(x, w, b, strides, pads, dilations):
    n, c, length = x.shape
    m, cw, k = w.shape
    assert c == cw
    x = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[1])])
    s, d = strides[0], dilations[0]
    out_len = (x.shape[2] - d * (k - 1) - 1) // s + 1
    y = np.zeros((n, m, out_len))
    for t in range(out_len):
        window = x[:, :, t * s: t * s + d * (k - 1) + 1: d]  # [n, c, k]
        y[:, :, t] = np.einsum("nck,mck->nm", window, w)
    if b is not None:
        y += b[None, :, None]
    return y


def slice_(x, starts, ends, axes):
    index = [slice(None)] * x.ndim
    for s, e, a in zip(starts, ends, axes):
        index[a] = slice(int(s), int(min(e, x.shape[a])))
    return x[tuple(index)]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def lstm(x, w, r, b, h0, c0, hidden):
    # Gates in the operator's order: input, output, forget, cell.
    seq = x.shape[0]
    w, r = w[0], r[0]
    bias = b[0, :4 * hidden] + b[0, 4 * hidden:]
    h, c = h0[0].copy(), c0[0].copy()
    ys = []
    for t in range(seq):
        g = x[t] @ w.T + h @ r.T + bias
        i, o, f, cc = np.split(g, 4, axis=-1)
        c = sigmoid(f) * c + sigmoid(i) * np.tanh(cc)
        h = sigmoid(o) * np.tanh(c)
        ys.append(h)
    return np.stack(ys)[:, None], h[None], c[None]


def run(model, feeds):
    env = {k: v.astype(np.float64) for k, v in feeds.items()}
    for init in model.graph.initializer:
        a = numpy_helper.to_array(init)
        env[init.name] = a.astype(np.float64) if a.dtype == np.float32 else a
    for node in model.graph.node:
        a = attrs(node)
        x = [env[i] if i else None for i in node.input]
        op = node.op_type
        if op == "Pad":
            y = [pad(x[0], x[1], a.get("mode", b"constant"))]
        elif op == "Unsqueeze":
            y = [np.expand_dims(x[0], tuple(int(v) for v in x[1]))]
        elif op == "Squeeze":
            y = [np.squeeze(x[0], tuple(int(v) for v in x[1]))]
        elif op == "Conv":
            y = [conv1d(x[0], x[1], x[2] if len(x) > 2 else None, a.get("strides", [1]),
                        a.get("pads", [0, 0]), a.get("dilations", [1]))]
        elif op == "Slice":
            y = [slice_(x[0], x[1], x[2], x[3])]
        elif op == "Pow":
            y = [np.power(x[0], x[1])]
        elif op == "Mul":
            y = [x[0] * x[1]]
        elif op == "Add":
            y = [x[0] + x[1]]
        elif op == "Sqrt":
            y = [np.sqrt(x[0])]
        elif op == "Relu":
            y = [np.maximum(x[0], 0.0)]
        elif op == "Sigmoid":
            y = [sigmoid(x[0])]
        elif op == "Transpose":
            y = [np.transpose(x[0], a["perm"])]
        elif op == "Reshape":
            y = [np.reshape(x[0], [int(v) for v in x[1]])]
        elif op == "LSTM":
            y = list(lstm(x[0], x[1], x[2], x[3], x[5], x[6], a["hidden_size"]))
        else:
            raise SystemExit(f"the reference has no {op}")
        for name, value in zip(node.output, y):
            if name:
                env[name] = value
    return [env[o.name] for o in model.graph.output]


def rows_of(samples):
    """The runner's input rows: 64 samples of context, then 512 new ones."""
    n = len(samples) // 512
    padded = np.concatenate([np.zeros(64), samples])
    return np.stack([padded[512 * k: 512 * k + 576] for k in range(n)])


def probabilities(model, samples):
    zeros = np.zeros((1, 1, 128))
    return run(model, {"input": rows_of(samples), "h": zeros, "c": zeros})[0]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    model = onnx.load(sys.argv[1])
    folder = sys.argv[2]
    cases = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".s16"):
            continue
        pcm = np.fromfile(os.path.join(folder, name), dtype="<i2")
        samples = pcm.astype(np.float64) / 32768.0
        probs = probabilities(model, samples)
        cases.append({"file": name, "probabilities": [float(f"{p:.9g}") for p in probs]})
    with open(os.path.join(folder, "golden.json"), "w") as out:
        json.dump({"cases": cases}, out, indent=1)
        out.write("\n")
    print(f"wrote {len(cases)} cases")


if __name__ == "__main__":
    main()
