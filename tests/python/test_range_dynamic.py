"""Ranges that follow the batch, in a tf.function with a None batch dimension compiled for
dynamic shapes, in a real TensorFlow process with soft device placement off: every call equals
the CPU, the device's counters rise, and the bucket recipes compile. (The int32 values of a
range live in host memory, so these sequences are worked out on the host for each call; the
device kernel's own dynamic road is exercised in C++.)
"""
import json
import textwrap

from conftest import COUNTERS_PRELUDE, run_python, runtime_path
from test_dynamic_shapes import _steps

_BODY = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(3)
    start = 2

    @tf.function(input_signature=[tf.TensorSpec([None, 4], tf.float32)])
    def f(x):
        n = tf.shape(x)[0]
        rows = tf.cast(tf.range(n), tf.float32)
        evens = tf.range(0, 2 * n, 2)
        shifted = tf.range(start, n + start)
        return tf.reduce_sum(x, axis=1) * 2.0 + rows, evens * 3 + 1, shifted + 0

    calls = []
    for b in [int(s) for s in sys.argv[3].split(",")]:
        x = rng.standard_normal([b, 4]).astype(np.float32)
        before = device_counters(sys.argv[2])
        with tf.device("/device:KVU:0"):
            got = [t.numpy() for t in f(tf.constant(x))]
        after = device_counters(sys.argv[2])
        with tf.device("/device:CPU:0"):
            want = [t.numpy() for t in f(tf.constant(x))]
        calls.append({"batch": b,
                      "launches": after.launches - before.launches,
                      "nodes": after.nodes_executed - before.nodes_executed,
                      "shapes": [list(g.shape) == list(w.shape) for g, w in zip(got, want)],
                      "float_error": float(np.max(np.abs(got[0] - want[0]))),
                      "ints_equal": [bool(np.array_equal(g, w)) for g, w in zip(got[1:], want[1:])]})
    print(json.dumps(calls))
    """
)

_SIZES = [6, 3, 11, 2, 9, 14, 5, 12, 7, 4, 10, 13]


def test_ranges_following_the_batch_equal_cpu_for_every_size(plugin, tmp_path):
    events, stats = tmp_path / "events", tmp_path / "stats"
    env = {"TF_CAPTURE_RUNTIME_EVENTS_CONFIG": f"dir={events}",
           "TF_COMPILATION_STATS_PATH": str(stats)}
    out = run_python(_BODY, plugin, runtime_path(), ",".join(map(str, _SIZES)), env=env,
                     cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    calls = json.loads(out.stdout.strip().splitlines()[-1])
    assert [c["batch"] for c in calls] == _SIZES
    for call in calls:
        assert all(call["shapes"]) and all(call["ints_equal"]), calls
        assert call["float_error"] < 1e-5, calls
        assert call["launches"] >= 1 and call["nodes"] >= 1, calls  # the work ran on the device
    dynamic = [c for s in _steps(stats) for c in s.get("compilations", [])
               if c["scope"] == "dynamic_max"]
    assert dynamic and all(c["result"] == "OK" for c in dynamic), dynamic
