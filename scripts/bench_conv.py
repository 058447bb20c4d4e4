#!/usr/bin/env python3
"""Time of a ResNet-like 2-D convolution layer (batch 32, 56x56, 64 -> 64 channels, 3x3,
stride 1, SAME, float32), forward, input gradient and filter gradient: on the KVU device against
TensorFlow's CPU device, measured in one run.

    python scripts/bench_conv.py [--build build] [--rounds 3] [--batch 32]

Operands live on the device that computes. Each round runs a few calls of the raw op and then
reads the last result back (so queued work is finished); the figure is the best round's time per
call, and the ratio is KVU / CPU for each op.
"""
import sys
import time

from bench_common import parse_args


def per_call(fn, count, rounds):
    fn().numpy()  # first call: compiles (KVU) and warms up
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(count):
            r = fn()
        r.numpy()
        best = min(best, (time.perf_counter() - start) / count)
    return best


def main():
    args, lib = parse_args(__doc__, rounds=3, batch=32)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    rng = np.random.RandomState(0)
    n, size, cin, cout, k = args.batch, 56, 64, 64, 3
    x = rng.uniform(-1, 1, (n, size, size, cin)).astype(np.float32)
    f = rng.uniform(-1, 1, (k, k, cin, cout)).astype(np.float32)
    dy = rng.uniform(-1, 1, (n, size, size, cout)).astype(np.float32)
    conv = {"strides": [1, 1, 1, 1], "padding": "SAME"}
    times = {}
    for device in ("/device:KVU:0", "/device:CPU:0"):
        with tf.device(device):
            xt, ft, dyt = tf.identity(x), tf.identity(f), tf.identity(dy)
            assert device in xt.device, xt.device
            ops = {
                "forward": lambda: tf.raw_ops.Conv2D(input=xt, filter=ft, **conv),
                "input gradient": lambda: tf.raw_ops.Conv2DBackpropInput(
                    input_sizes=tf.constant(x.shape, tf.int32), filter=ft, out_backprop=dyt,
                    **conv),
                "filter gradient": lambda: tf.raw_ops.Conv2DBackpropFilter(
                    input=xt, filter_sizes=tf.constant(f.shape, tf.int32), out_backprop=dyt,
                    **conv),
            }
            for name, fn in ops.items():
                times[(name, device)] = per_call(fn, 3, args.rounds)
    for name in ("forward", "input gradient", "filter gradient"):
        kvu, cpu = times[(name, "/device:KVU:0")], times[(name, "/device:CPU:0")]
        print(f"conv2d {name:15s} N{n} 56x56 64->64 3x3: KVU {kvu * 1e3:8.1f} ms, "
              f"CPU {cpu * 1e3:8.1f} ms, ratio KVU/CPU {kvu / cpu:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
