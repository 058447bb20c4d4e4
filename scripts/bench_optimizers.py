#!/usr/bin/env python3
"""Time per optimizer step on the KVU device against TensorFlow's CPU kernels, in one run: an
Adam step on a 16M-element float32 variable, and one "ResourceSparseApplyAdagradV2" step of 4096
rows of a 1M x 64 table.

    python scripts/bench_optimizers.py [--build build] [--calls 10] [--rounds 3]

Variables and inputs stay on their device; after each step a one-element slice of the variable
is read back, so the step has finished in both runs. The first call compiles (KVU) and warms
up. Each figure is the best of several rounds; the ratio is KVU / CPU.
"""
import sys

from bench_common import parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=10, rounds=3)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(0)
    dense = rng.standard_normal(16 << 20).astype(np.float32)
    table = rng.standard_normal((1 << 20, 64)).astype(np.float32)
    rows = rng.choice(1 << 20, size=4096, replace=False).astype(np.int32)
    rows_grad = rng.standard_normal((4096, 64)).astype(np.float32)

    def adam(device):
        with tf.device(device):
            var, m, v = (tf.Variable(dense) for _ in range(3))
            grad = tf.constant(dense)
            scalars = [tf.constant(x) for x in (0.9, 0.999, 0.001, 0.9, 0.999, 1e-7)]

            def step():
                tf.raw_ops.ResourceApplyAdam(var=var.handle, m=m.handle, v=v.handle,
                                             beta1_power=scalars[0], beta2_power=scalars[1],
                                             lr=scalars[2], beta1=scalars[3], beta2=scalars[4],
                                             epsilon=scalars[5], grad=grad)
                return var[0].numpy()
            step()
            return per_call(step, args.calls, args.rounds)

    def sparse_adagrad(device):
        with tf.device(device):
            var, accum = tf.Variable(table), tf.Variable(np.abs(table))
            grad, indices = tf.constant(rows_grad), tf.constant(rows)
            lr, epsilon = tf.constant(0.01), tf.constant(1e-7)

            def step():
                tf.raw_ops.ResourceSparseApplyAdagradV2(var=var.handle, accum=accum.handle, lr=lr,
                                                        epsilon=epsilon, grad=grad,
                                                        indices=indices)
                return var[0, 0].numpy()
            step()
            return per_call(step, args.calls, args.rounds)

    print(f"{'step':36s} {'KVU ms':>9s} {'CPU ms':>9s} {'KVU/CPU':>8s}")
    for name, fn in [("Adam, 16M float32", adam),
                     ("SparseApplyAdagradV2, 4096 of 1Mx64", sparse_adagrad)]:
        kvu = fn("/device:KVU:0")
        cpu = fn("/device:CPU:0")
        print(f"{name:36s} {kvu * 1e3:9.2f} {cpu * 1e3:9.2f} {kvu / cpu:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
