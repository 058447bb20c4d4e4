#!/usr/bin/env python3
"""Time per eager call of layout ops on 64 MiB of float32: StridedSlice x[:, ::2], ConcatV2 of
two 32 MiB halves and Pad, on the KVU device (recipe cached after the first call) against
TensorFlow's CPU kernels, measured in one run.

    python scripts/bench_slicing.py [--build build] [--calls 20] [--rounds 5]

Inputs stay on their device between calls. Each round queues `calls` calls and then fetches the
last result to the host, so every call of the round has finished; the fetch is part of the
round on both devices. Each figure is the best of several rounds; the ratio is KVU / CPU.
"""
import sys

from bench_common import parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=20, rounds=5)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(0)
    full = rng.standard_normal([4096, 4096]).astype(np.float32)  # 64 MiB
    half = full[:2048]  # 32 MiB

    cases = [
        ("StridedSlice x[:, ::2]", (full,), lambda x: x[:, ::2]),
        ("ConcatV2 2 x 32 MiB", (half, half), lambda a, b: tf.concat([a, b], axis=0)),
        ("Pad [[1, 1], [2, 2]]", (full,), lambda x: tf.pad(x, [[1, 1], [2, 2]])),
    ]

    def time_on(device, fn, values):
        with tf.device(device):
            xs = [tf.constant(v) for v in values]
            fn(*xs).numpy()  # first call: compiles (KVU) and warms up

            def round_of_calls():
                for _ in range(args.calls - 1):
                    fn(*xs)
                fn(*xs).numpy()

            return per_call(round_of_calls, 1, args.rounds) / args.calls

    print(f"{'call':24s} {'KVU ms':>9s} {'CPU ms':>9s} {'KVU/CPU':>8s}")
    for name, values, fn in cases:
        kvu = time_on("/device:KVU:0", fn, values)
        cpu = time_on("/device:CPU:0", fn, values)
        print(f"{name:24s} {kvu * 1e3:9.2f} {cpu * 1e3:9.2f} {kvu / cpu:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
