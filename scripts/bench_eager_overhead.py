#!/usr/bin/env python3
"""Host time per eager call of one cached single-kernel op on tiny tensors: on the KVU device
against the same op on TensorFlow's CPU device, measured in one run.

    python scripts/bench_eager_overhead.py [--build build] [--calls 3000]

The op is "KvuRoadTestAdd" of the test op library (tests/ops), which has a KVU kernel (one
accelerator node, compiled once and then found in the recipe cache) and a plain CPU kernel.
tf.add on the CPU is printed as a second reference. Each figure is the best of several rounds;
the ratio is KVU / CPU of the same op.
"""
import sys

from bench_common import parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=3000, rounds=5)

    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    ops = tf.load_op_library(str(lib / "kvu_road_test_ops.so"))
    tf.config.set_soft_device_placement(False)

    def run_on(device, fn):
        with tf.device(device):
            a = tf.ones([2, 2])
            b = tf.ones([2, 2])
            fn(a, b)  # first call: compiles (KVU) and warms up
            return per_call(lambda: fn(a, b), args.calls, args.rounds)

    def add(a, b):
        return ops.kvu_road_test_add(a=a, b=b)

    kvu = run_on("/device:KVU:0", add)
    cpu = run_on("/device:CPU:0", add)
    tf_cpu = run_on("/device:CPU:0", tf.add)
    print(f"KvuRoadTestAdd on KVU: {kvu * 1e6:8.1f} us/call")
    print(f"KvuRoadTestAdd on CPU: {cpu * 1e6:8.1f} us/call")
    print(f"tf.add on CPU:         {tf_cpu * 1e6:8.1f} us/call")
    print(f"ratio KVU/CPU: {kvu / cpu:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
