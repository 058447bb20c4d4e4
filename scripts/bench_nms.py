#!/usr/bin/env python3
"""Time per eager call of NonMaxSuppressionV3 on 2,000 boxes and of CombinedNonMaxSuppression on
boxes [4, 500, 10, 4] with scores [4, 500, 10]: on the KVU device against TensorFlow's CPU
device, measured in one run, with the node count of each KVU graph.

    python scripts/bench_nms.py [--build build] [--calls 20] [--rounds 5]

Inputs stay on their device between calls; each call fetches its results to the host, so the
device's work is finished in both runs (the selection's length comes back through the
launcher). The first call compiles the KVU recipe; the timed calls reuse it. Each figure is the
best of several rounds; the ratio is KVU / CPU of the same call. "nodes" is the number of nodes
the stand-in executes per KVU call.
"""
import sys

from bench_common import REPO, parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=20, rounds=5)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from kvu_counters import device_counters

    rng = np.random.default_rng(0)

    def boxes(shape):
        centers = rng.uniform(0.0, 1.0, size=shape + (2,))
        half = rng.uniform(0.01, 0.1, size=shape + (2,))
        return np.concatenate([centers - half, centers + half], axis=-1).astype(np.float32)

    nms_boxes = boxes((2000,))
    nms_scores = rng.permutation(2000).astype(np.float32) / 2000
    combined_boxes = boxes((4, 500, 10))
    combined_scores = rng.uniform(0.0, 1.0, size=(4, 500, 10)).astype(np.float32)

    calls = (
        ("NonMaxSuppressionV3 2000 boxes",
         (nms_boxes, nms_scores),
         lambda x: tf.raw_ops.NonMaxSuppressionV3(
             boxes=x[0], scores=x[1], max_output_size=100, iou_threshold=0.5,
             score_threshold=0.1).numpy()),
        ("CombinedNMS [4, 500, 10]",
         (combined_boxes, combined_scores),
         lambda x: [o.numpy() for o in tf.image.combined_non_max_suppression(
             x[0], x[1], max_output_size_per_class=50, max_total_size=100,
             iou_threshold=0.5, score_threshold=0.5)]),
    )

    def time_on(device, values, fn):
        with tf.device(device):
            inputs = tuple(tf.constant(v) for v in values)
            fn(inputs)  # first call: compiles (KVU) and warms up
            before = device_counters(lib / "libCorvane.so").nodes_executed
            fn(inputs)
            nodes = device_counters(lib / "libCorvane.so").nodes_executed - before
            return per_call(lambda: fn(inputs), args.calls, args.rounds), nodes

    print(f"{'call':32s} {'KVU us':>10s} {'CPU us':>10s} {'KVU/CPU':>8s} {'nodes':>6s}")
    for name, values, fn in calls:
        kvu, nodes = time_on("/device:KVU:0", values, fn)
        cpu, _ = time_on("/device:CPU:0", values, fn)
        print(f"{name:32s} {kvu * 1e6:10.1f} {cpu * 1e6:10.1f} {kvu / cpu:8.2f} {nodes:6d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
