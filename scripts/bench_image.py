#!/usr/bin/env python3
"""Time of image resizing on the KVU device against TensorFlow's CPU device, in one run:
ResizeBilinear of [16, 64, 64, 8] float32 images to 128 x 128 and its gradient.

    python scripts/bench_image.py [--build build] [--rounds 5] [--calls 10]

Inputs live on the device that runs the op. Each op is called once first (the KVU recipe is
compiled then and cached); each round makes `calls` calls and reads the last result back. The
figure is the best round's time per call and the ratio KVU / CPU; "nodes" is the number of
device nodes one call of the compiled graph runs.
"""
import sys

from bench_common import REPO, parse_args, per_call


def main():
    args, lib = parse_args(__doc__, rounds=5, calls=10)

    import numpy as np
    import tensorflow as tf

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(False)
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from kvu_counters import device_counters

    def nodes_executed():
        return device_counters(lib / "libCorvane.so").nodes_executed

    rng = np.random.RandomState(0)
    images = rng.uniform(-1, 1, [16, 64, 64, 8]).astype(np.float32)
    grads = rng.uniform(-1, 1, [16, 128, 128, 8]).astype(np.float32)
    cases = (
        ("ResizeBilinear [16,64,64,8] -> 128x128", [images],
         lambda x: tf.raw_ops.ResizeBilinear(images=x, size=[128, 128], half_pixel_centers=True)),
        ("ResizeBilinearGrad [16,128,128,8] -> 64x64", [grads, images],
         lambda g, x: tf.raw_ops.ResizeBilinearGrad(grads=g, original_image=x,
                                                    half_pixel_centers=True)),
    )
    for label, values, op in cases:
        times, nodes = {}, 0
        for device in ("/device:KVU:0", "/device:CPU:0"):
            with tf.device(device):
                operands = [tf.identity(v) for v in values]
                assert device in operands[0].device, operands[0].device
                before = nodes_executed()
                op(*operands).numpy()  # compiles (KVU) and warms up
                if "KVU" in device:
                    nodes = nodes_executed() - before
                state = {}

                def round_trip():
                    for _ in range(args.calls):
                        state["last"] = op(*operands)
                    state["last"].numpy()

                times[device] = per_call(round_trip, 1, args.rounds) / args.calls
        kvu, cpu = times["/device:KVU:0"], times["/device:CPU:0"]
        print(f"{label:44s}: KVU {kvu * 1e3:8.2f} ms, CPU {cpu * 1e3:8.2f} ms, "
              f"ratio KVU/CPU {kvu / cpu:.2f}, nodes {nodes}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
