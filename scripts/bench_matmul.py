#!/usr/bin/env python3
"""Time of tf.matmul on float32 square matrices of 256, 1024 and 2048: on the KVU device
against TensorFlow's CPU device, measured in one run.

    python scripts/bench_matmul.py [--build build] [--rounds 5]

Operands live on the device they are multiplied on. Each round runs a batch of products and
then reads the last result back (so queued work is finished); the figure is the best round's
time per product, and the ratio is KVU / CPU at each size.
"""
import sys
import time

from bench_common import parse_args

SIZES = (256, 1024, 2048)


def per_product(tf, a, b, count, rounds):
    tf.matmul(a, b).numpy()  # first call: compiles (KVU) and warms up
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(count):
            r = tf.matmul(a, b)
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
    for n in SIZES:
        count = max(1, (1 << 30) // (n * n * n))  # about a gigaflop per round
        x = rng.uniform(-1, 1, (n, n)).astype(np.float32)
        y = rng.uniform(-1, 1, (n, n)).astype(np.float32)
        times = {}
        for device in ("/device:KVU:0", "/device:CPU:0"):
            with tf.device(device):
                a, b = tf.identity(x), tf.identity(y)
                assert device in a.device, a.device
                times[device] = per_product(tf, a, b, count, args.rounds)
        kvu, cpu = times["/device:KVU:0"], times["/device:CPU:0"]
        print(f"tf.matmul {n}x{n} float32: KVU {kvu * 1e3:8.2f} ms, CPU {cpu * 1e3:8.2f} ms, "
              f"ratio KVU/CPU {kvu / cpu:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
