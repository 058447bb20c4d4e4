#!/usr/bin/env python3
"""Time per call of CropAndResize (256 boxes from [4, 128, 128, 16] to 14 x 14) and of its image
gradient, each in a tf.function, on the KVU device against TensorFlow's CPU device, measured in
one run; also the device nodes each KVU call runs (one compiled graph per call).

    python scripts/bench_crop_resample.py [--build build] [--calls 10] [--rounds 3]

The first call of each function compiles its recipe; the timed calls run the cached recipe.
Inputs stay on their device between calls; each result is fetched to the host in both runs.
Each figure is the best of several rounds; the ratio is KVU / CPU of the same call.
"""
import sys

from bench_common import REPO, parse_args, per_call


def main():
    args, lib = parse_args(__doc__, calls=10, rounds=3)

    import numpy as np
    import tensorflow as tf

    sys.path.insert(0, str(REPO / "tests" / "python"))
    from kvu_counters import device_counters

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    runtime = lib / "libCorvane.so"
    rng = np.random.default_rng(0)
    image = rng.standard_normal([4, 128, 128, 16]).astype(np.float32)
    corners = np.sort(rng.uniform(0, 1, [256, 2, 2]), axis=1).astype(np.float32)
    boxes = corners.transpose(0, 2, 1).reshape(256, 4)[:, [0, 2, 1, 3]]
    box_ind = rng.integers(0, 4, [256]).astype(np.int32)
    grads = rng.standard_normal([256, 14, 14, 16]).astype(np.float32)

    @tf.function
    def crop(x, b, i):
        return tf.image.crop_and_resize(x, b, i, [14, 14])

    @tf.function
    def crop_grad(g, b, i):
        return tf.raw_ops.CropAndResizeGradImage(grads=g, boxes=b, box_ind=i,
                                                 image_size=[4, 128, 128, 16], T=tf.float32)

    cases = [("CropAndResize", crop, (image, boxes, box_ind)),
             ("CropAndResizeGradImage", crop_grad, (grads, boxes, box_ind))]

    def time_on(device, fn, values):
        with tf.device(device):
            xs = [tf.constant(v) for v in values]
            fn(*xs).numpy()  # first call: compiles (KVU) and warms up
            before = device_counters(runtime).nodes_executed
            fn(*xs).numpy()
            nodes = device_counters(runtime).nodes_executed - before
            return per_call(lambda: fn(*xs).numpy(), args.calls, args.rounds), nodes

    print(f"{'call':24s} {'KVU ms':>10s} {'CPU ms':>10s} {'KVU/CPU':>8s} {'nodes':>6s}")
    for name, fn, values in cases:
        kvu, nodes = time_on("/device:KVU:0", fn, values)
        cpu, _ = time_on("/device:CPU:0", fn, values)
        print(f"{name:24s} {kvu * 1e3:10.2f} {cpu * 1e3:10.2f} {kvu / cpu:8.2f} {nodes:6d}",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
