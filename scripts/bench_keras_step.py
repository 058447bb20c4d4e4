#!/usr/bin/env python3
"""Host time per Keras training step and launches per step: a small MLP and a small CNN, on the
KVU device (clustered, and with clustering switched off) against TensorFlow's CPU device, in one
run.

    python scripts/bench_keras_step.py [--build build] [--steps 50]

Each model trains with `train_on_batch` (softmax cross-entropy, SGD) on one fixed batch; the
figure is the median wall time of a step after warm-up, and "launches" is how many recipes the
stand-in launched per step. Ops without a KVU kernel (the CNN's convolution, for instance) run on
the CPU under soft placement, as they would for a user.
"""
import os
import statistics
import sys
import time

from bench_common import REPO, parse_args


def main():
    args, lib = parse_args(__doc__, steps=50)
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from kvu_counters import device_counters

    def launches():
        return device_counters(lib / "libCorvane.so").launches

    rng = np.random.RandomState(0)
    batches = {
        "MLP": (rng.uniform(-1, 1, (64, 128)).astype(np.float32), rng.randint(0, 10, 64)),
        "CNN": (rng.uniform(-1, 1, (32, 16, 16, 3)).astype(np.float32), rng.randint(0, 10, 32)),
    }

    def build(kind):
        layers = tf.keras.layers
        if kind == "MLP":
            body = [layers.Dense(256, activation="relu", input_shape=(128,)),
                    layers.Dense(256, activation="relu"), layers.Dense(10)]
        else:
            body = [layers.Conv2D(8, 3, activation="relu", input_shape=(16, 16, 3)),
                    layers.Flatten(), layers.Dense(64, activation="relu"), layers.Dense(10)]
        model = tf.keras.Sequential(body)
        model.compile(optimizer=tf.keras.optimizers.SGD(0.01),
                      loss=tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True))
        return model

    def measure(kind, device, clustering):
        if clustering:
            os.environ.pop("TF_DISABLE_VORUDE", None)
        else:
            os.environ["TF_DISABLE_VORUDE"] = "1"  # read at each graph optimization
        x, y = batches[kind]
        with tf.device(device):
            model = build(kind)
            for _ in range(3):  # traces, compiles and warms up
                model.train_on_batch(x, y)
            before = launches()
            times = []
            for _ in range(args.steps):
                start = time.perf_counter()
                model.train_on_batch(x, y)
                times.append(time.perf_counter() - start)
            per_step = (launches() - before) / args.steps
        os.environ.pop("TF_DISABLE_VORUDE", None)
        return statistics.median(times), per_step

    for kind in ("MLP", "CNN"):
        cpu, _ = measure(kind, "/device:CPU:0", True)
        for label, clustering in (("clustered", True), ("clustering off", False)):
            kvu, per_step = measure(kind, "/device:KVU:0", clustering)
            print(f"{kind} step, KVU {label:>14}: {kvu * 1e3:7.2f} ms, {per_step:5.1f} launches "
                  f"per step; CPU {cpu * 1e3:7.2f} ms; ratio KVU/CPU {kvu / cpu:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
