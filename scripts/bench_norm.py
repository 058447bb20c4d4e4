#!/usr/bin/env python3
"""Time per eager call of softmax (forward, and forward with its backward through the tape) on
[32, 12, 128, 128], FusedBatchNormV3 training (forward, and with its backward) on
[32, 56, 56, 64] NHWC, and sparse softmax cross entropy on [4096, 1000] logits: on the KVU
device against TensorFlow's CPU device, measured in one run.

    python scripts/bench_norm.py [--build build] [--calls 5] [--rounds 3]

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
    attn = rng.standard_normal([32, 12, 128, 128]).astype(np.float32)
    act = rng.standard_normal([32, 56, 56, 64]).astype(np.float32)
    logits = rng.standard_normal([4096, 1000]).astype(np.float32)
    labels = rng.integers(0, 1000, [4096]).astype(np.int32)
    c = np.ones([64], np.float32)

    def softmax_fwd(x):
        return tf.nn.softmax(x)

    def softmax_bwd(x):
        with tf.GradientTape() as tape:
            tape.watch(x)
            y = tf.nn.softmax(x)
        return tape.gradient(y, x, output_gradients=x)

    def bn(x, scale, offset):
        return tf.raw_ops.FusedBatchNormV3(x=x, scale=scale, offset=offset, mean=offset,
                                           variance=scale, epsilon=0.001, is_training=True)

    def bn_fwd(x, scale, offset):
        return bn(x, scale, offset)[0]

    def bn_bwd(x, scale, offset):
        with tf.GradientTape() as tape:
            tape.watch([x, scale, offset])
            y = bn(x, scale, offset)[0]
        return tape.gradient(y, [x, scale, offset], output_gradients=x)[0]

    def xent(x, y):
        return tf.raw_ops.SparseSoftmaxCrossEntropyWithLogits(features=x, labels=y)[0]

    cases = [
        ("softmax fwd", softmax_fwd, (attn,)),
        ("softmax fwd+bwd", softmax_bwd, (attn,)),
        ("batch norm fwd", bn_fwd, (act, c, c * 0)),
        ("batch norm fwd+bwd", bn_bwd, (act, c, c * 0)),
        ("sparse xent", xent, (logits, labels)),
    ]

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
