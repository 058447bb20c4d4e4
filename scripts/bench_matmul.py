#!/usr/bin/env python3
"""Time of tf.matmul on float32: on the KVU device against TensorFlow's CPU device, in one run.

    python scripts/bench_matmul.py [--build build] [--rounds 5]

The sizes: square matrices of 256, 1024 and 2048; a few rows (M = 1, 2, 4, 8) against a
language model's weights, [M, 768] x [768, 3072], [M, 3072] x [3072, 768] and the output
projection [M, 768] x [50257, 768]^T (the decode step); a few weights' columns
[3072, 768] x [768, N]; and batched products (BatchMatMulV2): the attention of one decoded token
over 128 cached ones, the attention of a whole 128-token prompt, and M = 1 rows of 8 sequences
against one shared weight.

Operands live on the device they are multiplied on. Each round runs a batch of products and
then reads the last result back (so queued work is finished); the figure is the best round's
time per product, and the ratio is KVU / CPU at each size.
"""
import sys
import time

from bench_common import parse_args

# (label, x shape, y shape, transpose_b); rank-3 operands make a BatchMatMulV2.
CASES = [(f"{n}x{n} . {n}x{n}", (n, n), (n, n), False) for n in (256, 1024, 2048)]
for m in (1, 2, 4, 8):
    CASES += [(f"{m}x768 . 768x3072", (m, 768), (768, 3072), False),
              (f"{m}x3072 . 3072x768", (m, 3072), (3072, 768), False),
              (f"{m}x768 . (50257x768)^T", (m, 768), (50257, 768), True)]
for n in (1, 4):
    CASES.append((f"3072x768 . 768x{n}", (3072, 768), (768, n), False))
CASES += [("batch 12x1x64 . (12x128x64)^T", (12, 1, 64), (12, 128, 64), True),
          ("batch 12x1x128 . 12x128x64", (12, 1, 128), (12, 128, 64), False),
          ("batch 12x128x64 . (12x128x64)^T", (12, 128, 64), (12, 128, 64), True),
          ("batch 8x1x768 . 768x3072", (8, 1, 768), (768, 3072), False)]


def per_product(tf, a, b, transpose_b, count, rounds):
    tf.matmul(a, b, transpose_b=transpose_b).numpy()  # first call: compiles (KVU), warms up
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(count):
            r = tf.matmul(a, b, transpose_b=transpose_b)
        r.numpy()
        best = min(best, (time.perf_counter() - start) / count)
    return best


def main():
    args, lib = parse_args(__doc__, rounds=5)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    rng = np.random.RandomState(0)
    for label, xs, ys, transpose_b in CASES:
        flops = int(np.prod(xs)) * (ys[-2] if transpose_b else ys[-1])
        count = max(4, min(200, (1 << 28) // flops))  # about a quarter gigaflop per round
        x = rng.uniform(-1, 1, xs).astype(np.float32)
        y = rng.uniform(-1, 1, ys).astype(np.float32)
        times = {}
        for device in ("/device:KVU:0", "/device:CPU:0"):
            with tf.device(device):
                a, b = tf.identity(x), tf.identity(y)
                assert device in a.device, a.device
                times[device] = per_product(tf, a, b, transpose_b, count, args.rounds)
        kvu, cpu = times["/device:KVU:0"], times["/device:CPU:0"]
        print(f"tf.matmul {label:32s} float32: KVU {kvu * 1e3:8.3f} ms, CPU {cpu * 1e3:8.3f} ms, "
              f"ratio KVU/CPU {kvu / cpu:.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
