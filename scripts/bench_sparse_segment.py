#!/usr/bin/env python3
"""Time per eager call of the sparse segment sum, mean and sqrt_n and of their gradients on an
embedding-bag batch (2048 ids into a [100000, 64] float32 table, 256 bags): on the KVU device
against TensorFlow's CPU device, measured in one run; then the compile time and node count of a
fresh id batch.

    python scripts/bench_sparse_segment.py [--build build] [--calls 50] [--rounds 5]

The segment ids (and the gradients' indices) are host-memory values built into the compiled
graph: the timed calls (each fetching one element of its result, so the device's work is
finished) repeat one batch, so the KVU recipe is compiled once and reused. A model
whose ids change every step compiles every step; the last lines show what that costs. Each
figure is the best of several rounds; the ratio is KVU / CPU of the same call.
"""
import os
import sys
import time

from bench_common import parse_args, per_call

ROWS, DIM, IDS, BAGS = 100000, 64, 2048, 256


def main():
    args, lib = parse_args(__doc__, calls=50, rounds=5)

    import numpy as np
    import tensorflow as tf

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "python"))
    from kvu_counters import device_counters

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    runtime = str(lib / "libCorvane.so")
    rng = np.random.default_rng(0)
    table = rng.standard_normal([ROWS, DIM]).astype(np.float32)
    grad = rng.standard_normal([BAGS, DIM]).astype(np.float32)

    def batch(seed):
        r = np.random.default_rng(seed)
        ids = r.integers(0, ROWS, size=IDS).astype(np.int32)
        bags = np.sort(r.integers(0, BAGS, size=IDS)).astype(np.int32)
        bags[-1] = BAGS - 1  # every batch has all BAGS rows
        return ids, bags

    ids, bags = batch(1)
    forward = {"sum": tf.raw_ops.SparseSegmentSum, "mean": tf.raw_ops.SparseSegmentMean,
               "sqrt_n": tf.raw_ops.SparseSegmentSqrtN}
    backward = {"sum": tf.raw_ops.SparseSegmentSumGrad,
                "mean": tf.raw_ops.SparseSegmentMeanGrad,
                "sqrt_n": tf.raw_ops.SparseSegmentSqrtNGrad}

    def fwd_call(op, d, i, s):
        return lambda: op(data=d, indices=i, segment_ids=s)[0, 0].numpy()

    def bwd_call(op, g, i, s):
        return lambda: op(grad=g, indices=i, segment_ids=s, output_dim0=ROWS)[0, 0].numpy()

    def time_on(device, make):
        with tf.device(device):
            fn = make()
            fn()  # first call: compiles (KVU) and warms up
            return per_call(fn, args.calls, args.rounds)

    print(f"{'call':36s} {'KVU us':>10s} {'CPU us':>10s} {'KVU/CPU':>8s}")
    for name in forward:
        for kind, ops, first in (("", forward, table), (" grad", backward, grad)):
            make_call = fwd_call if kind == "" else bwd_call

            def make(op=ops[name], first=first, make_call=make_call):
                return make_call(op, tf.constant(first), tf.constant(ids), tf.constant(bags))

            kvu = time_on("/device:KVU:0", make)
            cpu = time_on("/device:CPU:0", make)
            label = f"{name}{kind} {IDS} ids, {BAGS} bags"
            print(f"{label:36s} {kvu * 1e6:10.1f} {cpu * 1e6:10.1f} {kvu / cpu:8.2f}")

    print(f"\n{'fresh id batch (compiles)':36s} {'ms':>10s} {'nodes':>10s}")
    with tf.device("/device:KVU:0"):
        d, g = tf.constant(table), tf.constant(grad)
        for seed, name in enumerate(forward, start=2):
            for kind, ops, first in (("", forward, d), (" grad", backward, g)):
                fresh_ids, fresh_bags = batch(seed * 10 + len(kind))
                make_call = fwd_call if kind == "" else bwd_call
                fn = make_call(ops[name], first, tf.constant(fresh_ids), tf.constant(fresh_bags))
                before = device_counters(runtime).nodes_executed
                start = time.perf_counter()
                fn()
                elapsed = time.perf_counter() - start
                nodes = device_counters(runtime).nodes_executed - before
                print(f"{name + kind:36s} {elapsed * 1e3:10.1f} {nodes:10d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
