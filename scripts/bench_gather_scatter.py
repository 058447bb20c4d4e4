#!/usr/bin/env python3
"""Time per eager call of ResourceGather of 4096 ids from a [1M, 64] float32 table and of
ResourceScatterAdd of 4096 rows into it: on the KVU device against TensorFlow's CPU device,
measured in one run.

    python scripts/bench_gather_scatter.py [--build build] [--calls 50] [--rounds 5] [--rows N]

Each device holds its own table; the ids and rows stay on that device between calls. Gathers
fetch their result to the host; scatters read one element of the table back, so the device's
work is finished in both runs. The first call compiles the KVU recipe; the timed calls reuse
it. Each figure is the best of several rounds; the ratio is KVU / CPU of the same call.
"""
import sys

from bench_common import parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=50, rounds=5, rows=1 << 20)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(0)
    table = rng.standard_normal([args.rows, 64]).astype(np.float32)
    ids = rng.integers(0, args.rows, size=4096).astype(np.int32)
    rows = rng.standard_normal([4096, 64]).astype(np.float32)

    def gather(v, i, r, first):
        return tf.raw_ops.ResourceGather(resource=v.handle, indices=i, dtype=tf.float32).numpy()

    def scatter(v, i, r, first):
        tf.raw_ops.ResourceScatterAdd(resource=v.handle, indices=i, updates=r)
        return tf.raw_ops.ResourceGather(resource=v.handle, indices=first,
                                         dtype=tf.float32).numpy()

    def time_on(device, fn):
        with tf.device(device):
            v = tf.Variable(table)
            i, r, first = tf.constant(ids), tf.constant(rows), tf.constant(ids[:1])
            fn(v, i, r, first)  # first call: compiles (KVU) and warms up
            return per_call(lambda: fn(v, i, r, first), args.calls, args.rounds)

    print(f"{'call':32s} {'KVU us':>10s} {'CPU us':>10s} {'KVU/CPU':>8s}")
    for name, fn in (("ResourceGather 4096 x 64", gather),
                     ("ResourceScatterAdd 4096 x 64", scatter)):
        kvu = time_on("/device:KVU:0", fn)
        cpu = time_on("/device:CPU:0", fn)
        print(f"{name:32s} {kvu * 1e6:10.1f} {cpu * 1e6:10.1f} {kvu / cpu:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
