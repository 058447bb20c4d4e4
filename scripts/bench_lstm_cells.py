#!/usr/bin/env python3
"""Time per eager call of BlockLSTMV2 followed by BlockLSTMGradV2 (20 time steps, batch 32,
input 32, cell 64, no peepholes): on the KVU device against TensorFlow's CPU device, measured
in one run, with the launches per call on KVU.

    python scripts/bench_lstm_cells.py [--build build] [--calls 20] [--rounds 5] [--steps 20]

Each op call is one recipe on KVU (the sequence unrolled while the graph is built). Inputs stay
on their device between calls; each call fetches the input gradient, so the device's work is
finished in both runs. The first call compiles the KVU recipes; the timed calls reuse them.
Each figure is the best of several rounds; the ratio is KVU / CPU of the same call.
"""
import os
import sys

from bench_common import REPO, parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=20, rounds=5, steps=20)
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from kvu_counters import device_counters

    batch, inputs, cell, steps = 32, 32, 64, args.steps
    rng = np.random.RandomState(0)

    def u(*shape):
        return rng.uniform(-0.5, 0.5, shape).astype(np.float32)

    values = {"x": u(steps, batch, inputs), "cs_prev": u(batch, cell), "h_prev": u(batch, cell),
              "w": u(inputs + cell, 4 * cell), "wci": u(cell), "wcf": u(cell), "wco": u(cell),
              "b": u(4 * cell)}
    cs_grad, h_grad = u(steps, batch, cell), u(steps, batch, cell)

    def step(t):
        fwd = tf.raw_ops.BlockLSTMV2(seq_len_max=t["len"], use_peephole=False, cell_clip=0.0,
                                     **t["in"])
        grads = tf.raw_ops.BlockLSTMGradV2(
            seq_len_max=t["len"], **t["in"], i=fwd[0], cs=fwd[1], f=fwd[2], o=fwd[3],
            ci=fwd[4], co=fwd[5], h=fwd[6], cs_grad=t["cs_grad"], h_grad=t["h_grad"],
            use_peephole=False)
        return grads[0].numpy()

    def time_on(device):
        with tf.device(device):
            t = {"in": {k: tf.constant(v) for k, v in values.items()},
                 "cs_grad": tf.constant(cs_grad), "h_grad": tf.constant(h_grad)}
        with tf.device("/device:CPU:0"):
            t["len"] = tf.constant(steps, tf.int64)
        with tf.device(device):
            step(t)  # first call: compiles (KVU) and warms up
            before = device_counters(lib / "libCorvane.so").launches
            step(t)
            launched = device_counters(lib / "libCorvane.so").launches - before
            return per_call(lambda: step(t), args.calls, args.rounds), launched

    kvu, kvu_launches = time_on("/device:KVU:0")
    cpu, _ = time_on("/device:CPU:0")
    name = f"BlockLSTMV2+GradV2 {steps}x{batch}x{inputs}->{cell}"
    print(f"{'call':36s} {'KVU ms':>9s} {'CPU ms':>9s} {'KVU/CPU':>8s} {'launches':>9s}")
    print(f"{name:36s} {kvu * 1e3:9.2f} {cpu * 1e3:9.2f} {kvu / cpu:8.2f} "
          f"{kvu_launches / 2:9.1f} per op call")
    return 0


if __name__ == "__main__":
    sys.exit(main())
