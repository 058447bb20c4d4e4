#!/usr/bin/env python3
"""Time per eager call of RandomUniform and RandomStandardNormal with 16M float32 values: on the
KVU device (the kernel's recipe found in the recipe cache) against TensorFlow's CPU kernels,
measured in one run.

    python scripts/bench_random.py [--build build] [--calls 10] [--rounds 5]

Results stay on their device; the last call of each round is fetched to the host, which waits
for every launch of the round (they are ordered on the device through the kernel's seed tensor).
Each figure is the best of several rounds, per call; the ratio is KVU / CPU of the same call.
"""
import sys

import time

from bench_common import parse_args


def per_round(fn, calls, rounds):
    """Seconds per call: `calls` calls, the last result fetched, best of `rounds` rounds."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls - 1):
            fn()
        fn().numpy()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    args, lib = parse_args(__doc__, calls=10, rounds=5)

    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    n = 16 * 1024 * 1024

    cases = [
        ("RandomUniform 16M f32",
         lambda shape: tf.raw_ops.RandomUniform(shape=shape, dtype=tf.float32, seed=1, seed2=2)),
        ("RandomStandardNormal 16M f32",
         lambda shape: tf.raw_ops.RandomStandardNormal(shape=shape, dtype=tf.float32, seed=1,
                                                       seed2=2)),
    ]

    def time_on(device, fn):
        with tf.device(device):
            shape = tf.constant([n])
            # One op instance for all calls (a tf.function would cluster it; eager keeps the
            # kernel and, on KVU, finds its recipe in the cache after the first call).
            fn(shape).numpy()
            return per_round(lambda: fn(shape), args.calls, args.rounds)

    print(f"{'call':30s} {'KVU ms':>10s} {'CPU ms':>10s} {'KVU/CPU':>8s}")
    for name, fn in cases:
        kvu = time_on("/device:KVU:0", fn)
        cpu = time_on("/device:CPU:0", fn)
        print(f"{name:30s} {kvu * 1e3:10.2f} {cpu * 1e3:10.2f} {kvu / cpu:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
