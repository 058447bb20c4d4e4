#!/usr/bin/env python3
"""Time per eager call of the float unary functions (tanh, sigmoid, exp, expm1, log, log1p,
sqrt, rsqrt, sin, softplus, elu, TanhGrad, pow by a scalar and by a tensor) on [4M] float32 elements, sigmoid on bfloat16, and a
tf.function chaining eight of them: on the KVU device against TensorFlow's CPU device, measured
in one run.

    python scripts/bench_unary.py [--build build] [--calls 5] [--rounds 3]

Inputs stay on their device between calls; each result is fetched to the host in both runs.
Each figure is the best of several rounds; the ratio is KVU / CPU of the same call.
"""
import sys

from bench_common import parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=5, rounds=3)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(0)
    x = rng.uniform(-10, 10, [1 << 22]).astype(np.float32)
    pos = np.abs(x) + np.float32(1e-3)
    y = np.tanh(x).astype(np.float32)

    @tf.function
    def chain(x):
        a = tf.sigmoid(x) * tf.tanh(x)
        b = tf.math.softplus(a * 3.0)
        c = tf.math.log1p(b) * tf.math.rsqrt(b + 1.0)
        return tf.exp(-c) + tf.sin(c)

    cases = [(name, getattr(tf.math, name), (v,)) for name, v in [
        ("tanh", x), ("sigmoid", x), ("exp", x), ("expm1", x), ("log", pos), ("log1p", pos),
        ("sqrt", pos), ("rsqrt", pos), ("sin", x), ("softplus", x)]]
    cases += [("elu", tf.nn.elu, (x,)),
              ("TanhGrad", lambda a, b: tf.raw_ops.TanhGrad(y=a, dy=b), (y, x)),
              ("pow x ** 1.7", lambda a: tf.pow(a, 1.7), (pos,)),
              ("pow x ** y", tf.pow, (pos, np.float32(0.5) * x)),
              ("sigmoid bf16", lambda a: tf.sigmoid(tf.cast(a, tf.bfloat16)), (x,)),
              ("chain tf.function", chain, (x,))]

    def time_on(device, fn, values):
        with tf.device(device):
            xs = [tf.constant(v) for v in values]
            fn(*xs).numpy()  # first call: compiles (KVU) and warms up
            return per_call(lambda: fn(*xs).numpy(), args.calls, args.rounds)

    print(f"{'call':20s} {'KVU ms':>10s} {'CPU ms':>10s} {'KVU/CPU':>8s}")
    for name, fn, values in cases:
        kvu = time_on("/device:KVU:0", fn, values)
        cpu = time_on("/device:CPU:0", fn, values)
        print(f"{name:20s} {kvu * 1e3:10.2f} {cpu * 1e3:10.2f} {kvu / cpu:8.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
