"""A convolution followed by inference batch norm (a residual add, relu or relu6) inside a
tf.function, on KVU against TensorFlow's CPU, with auto-clustering on and off. Clustered, the
stand-in runs the batch norm, the add and the activation in the convolution's output step (counted by its folded_nodes
counter); where another reader needs the convolution's or the batch norm's own output, in
training mode, under a gradient and for channels-first data (transposes between the nodes),
the nodes run one by one. The results are the CPU's either
way, over a full batch, a smaller one and an empty one.

Convolutions sum in float32 in another order than the CPU: the tolerance is test_conv_pool.py's,
scaled by the batch norm's largest factor.
"""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}

# name: (channels, activation, extra, data format, nodes folded per call when clustered)
CASES = {
    "relu, odd channels": (7, "relu", "", "NHWC", 2),
    "relu6, even channels": (8, "relu6", "", "NHWC", 2),
    "no activation": (6, "", "", "NHWC", 1),
    # Transposes to and from channels-last stand between the nodes: nothing folds.
    "channels first": (5, "relu", "", "NCHW", 0),
    "the convolution's output read again": (7, "relu", "conv_again", "NHWC", 0),
    "the batch norm's output read again": (7, "relu", "norm_again", "NHWC", 1),
    "a residual add before the relu": (7, "relu", "residual", "NHWC", 3),
    "training mode with gradients": (7, "relu", "training", "NHWC", 0),
    "inference mode with gradients": (7, "relu", "gradient", "NHWC", 0),
}
BATCHES = (3, 1, 0)

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    cases = json.loads(sys.argv[3])
    rng = np.random.RandomState(5)
    IN_C, K = 4, 3

    def make(device, channels, activation, extra, fmt):
        values = [rng.uniform(-1, 1, (K, K, IN_C, channels)), rng.uniform(0.5, 2, channels),
                  rng.uniform(-1, 1, channels), rng.uniform(-0.5, 0.5, channels),
                  rng.uniform(0.2, 1.5, channels)]
        with tf.device(device):
            w, scale, offset, mean, var = [tf.Variable(v.astype(np.float32)) for v in values]
        training = extra == "training"

        def body(x, residual):
            if fmt == "NCHW":
                x = tf.transpose(x, [0, 3, 1, 2])
            y = tf.nn.conv2d(x, w, 1, "SAME", data_format=fmt)
            z = tf.raw_ops.FusedBatchNormV3(
                x=y, scale=scale, offset=offset, mean=tf.zeros_like(mean) if training else mean,
                variance=tf.ones_like(var) if training else var, epsilon=1e-3,
                data_format=fmt, is_training=training)[0]
            if extra == "residual":
                z = z + (tf.transpose(residual, [0, 3, 1, 2]) if fmt == "NCHW" else residual)
            out = {"relu": tf.nn.relu, "relu6": tf.nn.relu6, "": tf.identity}[activation](z)
            outs = [out]
            if extra == "conv_again":
                outs.append(y * 2.0)
            if extra == "norm_again":
                outs.append(z - 1.0)
            if fmt == "NCHW":
                outs = [tf.transpose(o, [0, 2, 3, 1]) for o in outs]
            return outs

        def fn(x, residual):
            if extra not in ("training", "gradient"):
                return body(x, residual)
            with tf.GradientTape() as tape:
                outs = body(x, residual)
                loss = tf.reduce_sum(outs[0] * outs[0])
            return outs + tape.gradient(loss, [w, scale, offset])

        spec = [tf.TensorSpec([None, 9, 8, IN_C], tf.float32),
                tf.TensorSpec([None, 9, 8, channels], tf.float32)]
        return tf.function(fn, input_signature=spec)

    counters = sys.argv[2]
    results = {}
    for name, (channels, activation, extra, fmt, _) in cases.items():
        state = rng.get_state()
        # The channels-first function runs on KVU only: the CPU has no channels-first kernels.
        run = {}
        for device in ("/device:KVU:0", "/device:CPU:0"):
            rng.set_state(state)
            f = make(device, channels, activation, extra, fmt if "KVU" in device else "NHWC")
            inputs = np.random.RandomState(9)
            xs = inputs.uniform(-2, 2, (max(BATCHES), 9, 8, IN_C))
            residuals = inputs.uniform(-1, 1, (max(BATCHES), 9, 8, channels))
            calls = []
            for b in BATCHES:
                with tf.device(device):
                    x = tf.constant(xs[:b].astype(np.float32))
                    residual = tf.constant(residuals[:b].astype(np.float32))
                    before = device_counters(counters)
                    outs = f(x, residual)
                    values = [o.numpy() for o in outs]
                    after = device_counters(counters)
                calls.append({"values": [v.tolist() for v in values],
                              "shapes": [list(v.shape) for v in values],
                              "devices": [o.device for o in outs],
                              "folded": after.folded_nodes - before.folded_nodes,
                              "nodes": after.nodes_executed - before.nodes_executed})
            run[device] = calls
        results[name] = run
    print("RESULT", json.dumps(results))
    """
).replace("BATCHES", repr(BATCHES))


@pytest.fixture(scope="module", params=sorted(CLUSTERING))
def runs(request, plugin, tmp_path_factory):
    cwd = tmp_path_factory.mktemp("conv_norm_" + request.param)
    cases = {name: list(case) for name, case in CASES.items()}
    done = run_python(_CHILD, plugin, runtime_path(), json.dumps(cases),
                      env=CLUSTERING[request.param], cwd=cwd)
    assert done.returncode == 0, done.stderr[-4000:]
    line = [l for l in done.stdout.splitlines() if l.startswith("RESULT ")][-1]
    return request.param, json.loads(line[len("RESULT "):])


@pytest.mark.parametrize("name", sorted(CASES))
def test_folded_convolution_equals_the_cpu(runs, name):
    clustering, results = runs
    channels, _, extra, _, folded = CASES[name]
    kvu, cpu = results[name]["/device:KVU:0"], results[name]["/device:CPU:0"]
    for b, got, want in zip(BATCHES, kvu, cpu):
        assert all(d.endswith("device:KVU:0") for d in got["devices"]), got["devices"]
        assert got["nodes"] > 0 or b == 0, b
        assert got["shapes"] == want["shapes"], (b, got["shapes"], want["shapes"])
        # Folds only inside a cluster; an empty batch runs none of the nodes.
        expected = folded if clustering == "on" and b > 0 else 0
        assert got["folded"] == expected, (b, got["folded"])
        # 3x3x4 patches, and the batch norm's factor up to 2 / sqrt(0.2 + 1e-3); the gradients
        # sum the products of every pixel again.
        atol = 3e-6 * 36 * 5 * (b * 72 if extra in ("training", "gradient") else 1)
        for k, (g, w) in enumerate(zip(got["values"], want["values"])):
            g, w = np.asarray(g), np.asarray(w)
            tol = atol if k < 2 or extra not in ("training", "gradient") else atol * 10
            np.testing.assert_allclose(g, w, rtol=1e-5, atol=tol, err_msg=f"batch {b} output {k}")
