#!/usr/bin/env python3
"""Time per eager call of reductions, arg-max, cumulative sum and top-k on a [1024, 1024] float
tensor: on the KVU device against TensorFlow's CPU device, measured in one run.

    python scripts/bench_reduce.py [--build build] [--calls 50] [--rounds 5]

Inputs stay on their device between calls; each result is fetched to the host (so the device's
work is finished) in both runs. Each figure is the best of several rounds; the ratio is
KVU / CPU of the same call.
"""
import sys

from bench_common import parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=50, rounds=5)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    values = np.random.default_rng(0).standard_normal([1024, 1024]).astype(np.float32)

    cases = [
        ("reduce_sum axis 0", lambda x: tf.reduce_sum(x, axis=0)),
        ("reduce_sum axis 1", lambda x: tf.reduce_sum(x, axis=1)),
        ("reduce_sum all", lambda x: tf.reduce_sum(x)),
        ("reduce_max axis 0", lambda x: tf.reduce_max(x, axis=0)),
        ("reduce_max axis 1", lambda x: tf.reduce_max(x, axis=1)),
        ("reduce_max all", lambda x: tf.reduce_max(x)),
        ("reduce_mean axis 0", lambda x: tf.reduce_mean(x, axis=0)),
        ("reduce_mean axis 1", lambda x: tf.reduce_mean(x, axis=1)),
        ("reduce_mean all", lambda x: tf.reduce_mean(x)),
        ("argmax axis 1", lambda x: tf.argmax(x, axis=1)),
        ("cumsum axis 1", lambda x: tf.cumsum(x, axis=1)),
        ("top_k k=10", lambda x: tf.math.top_k(x, k=10).values),
    ]

    def time_on(device, fn):
        with tf.device(device):
            x = tf.constant(values)
            fn(x).numpy()  # first call: compiles (KVU) and warms up
            return per_call(lambda: fn(x).numpy(), args.calls, args.rounds)

    print(f"{'call':22s} {'KVU us':>10s} {'CPU us':>10s} {'KVU/CPU':>8s}")
    for name, fn in cases:
        kvu = time_on("/device:KVU:0", fn)
        cpu = time_on("/device:CPU:0", fn)
        print(f"{name:22s} {kvu * 1e6:10.1f} {cpu * 1e6:10.1f} {kvu / cpu:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
