#!/usr/bin/env python3
"""bfloat16 conversion against float32 on the KVU device: a 1024-wide Keras MLP and a small CNN
(Conv2D, BatchNormalization, ReLU, MaxPool2D, Dense), trained with TF_BF16_CONVERSION off and
set to 1 (the full built-in list), and the same step on TensorFlow's CPU device (float32: the
conversion leaves the CPU's part of a graph alone), in one run.

    python scripts/bench_bf16.py [--build build] [--steps 20] [--batch 1024]

The two steps of a model take turns, so both see the same load of a shared machine. Per model
it prints the median wall time of a step after warm-up, the stand-in's modelled device
time per step (its cost model charges each node 1 + bytes read and written / 1024 us, so
bfloat16 tensors cost half as much), the ratios of bfloat16 to float32 and each KVU step's
wall time over the CPU's. The weights stay
float32 and are cast at every step, so small batches, whose activations are small next to the
weights, gain less. The stand-in computes
bfloat16 in float32, so the wall-clock ratio shows the conversion's overhead, not a gain.
"""
import os
import statistics
import sys
import time

from bench_common import REPO, parse_args


def main():
    args, lib = parse_args(__doc__, steps=20, batch=1024)
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    os.environ.pop("TF_BF16_CONVERSION", None)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from kvu_counters import device_counters

    def modelled_us():
        return device_counters(lib / "libCorvane.so").modelled_node_us

    rng = np.random.RandomState(0)
    batches = {
        "MLP-1024": (rng.uniform(-1, 1, (args.batch, 1024)).astype(np.float32),
                     rng.randint(0, 10, args.batch)),
        "CNN": (rng.uniform(-1, 1, (args.batch // 16, 32, 32, 3)).astype(np.float32),
                rng.randint(0, 10, args.batch // 16)),
    }

    def build(kind):
        layers = tf.keras.layers
        if kind == "MLP-1024":
            return [layers.Dense(1024, activation="relu"), layers.Dense(1024, activation="relu"),
                    layers.Dense(10)], [None, 1024]
        return [layers.Conv2D(16, 3, padding="same"), layers.BatchNormalization(), layers.ReLU(),
                layers.MaxPool2D(), layers.Conv2D(32, 3, padding="same"), layers.ReLU(),
                layers.Flatten(), layers.Dense(10)], [None, 32, 32, 3]

    def trained_step(kind, setting, device="/device:KVU:0"):
        """A warmed-up training step of a fresh model on `device`, its graph optimized under
        `setting`."""
        # Read at each graph optimization: a new function picks the new setting up.
        if setting is None:
            os.environ.pop("TF_BF16_CONVERSION", None)
        else:
            os.environ["TF_BF16_CONVERSION"] = setting
        x, y = (tf.constant(v) for v in batches[kind])
        body, shape = build(kind)
        # Keras keeps its int64 step counter on the host: built with soft placement on.
        tf.config.set_soft_device_placement(True)
        with tf.device(device):
            model = tf.keras.Sequential(body)
            model.build(shape)
            opt = tf.keras.optimizers.SGD(0.01)
            opt.iterations  # noqa: B018
        tf.config.set_soft_device_placement(False)
        loss_fn = tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True)
        with tf.device(device):
            @tf.function
            def step(a, b):
                with tf.GradientTape() as tape:
                    loss = loss_fn(b, model(a, training=True))
                grads = tape.gradient(loss, model.trainable_variables)
                opt.apply_gradients(zip(grads, model.trainable_variables))
                return loss

            for _ in range(3):
                step(x, y).numpy()
        os.environ.pop("TF_BF16_CONVERSION", None)
        return lambda: step(x, y).numpy()

    def measure(steps):
        """Median wall time and mean modelled time of each step, the steps taking turns so
        that both see the same load of the machine."""
        times = {name: [] for name in steps}
        device_us = {name: 0 for name in steps}
        for _ in range(args.steps):
            for name, run in steps.items():
                start_us = modelled_us()
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
                device_us[name] += modelled_us() - start_us
        return {name: (statistics.median(times[name]), device_us[name] / args.steps)
                for name in steps}

    print(f"{'model':10} {'setting':8} {'wall ms/step':>13} {'modelled us/step':>17} "
          f"{'KVU / CPU':>10}")
    for kind in batches:
        got = measure({"float32": trained_step(kind, None), "bf16": trained_step(kind, "1"),
                       "CPU": trained_step(kind, None, "/device:CPU:0")})
        cpu = got.pop("CPU")[0]
        for name, (wall, device) in got.items():
            print(f"{kind:10} {name:8} {wall * 1e3:13.2f} {device:17.0f} {wall / cpu:10.2f}")
        print(f"{kind:10} {'CPU':8} {cpu * 1e3:13.2f}")
        fp32, bf16 = got["float32"], got["bf16"]
        print(f"{kind:10} {'ratio':8} {bf16[0] / fp32[0]:13.2f} {bf16[1] / fp32[1]:17.2f}")


if __name__ == "__main__":
    main()
