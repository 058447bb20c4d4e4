"""tf.range whose bounds are worked out from a None batch inside the graph (tf.size, a dimension,
a start and a step of their own), called with a sequence of sizes that holds 1 and repeats: a
bucket recipe whose sequence kept its compilation's values would fail its launch or show on a
repeat. Every call equals TensorFlow's CPU kernels and NumPy, with clustering on and off, soft
placement off; the result lives on KVU and the device trace shows the range node ran there.

The fallback road (a cluster's launch fails, its sub-clusters run one by one) is driven by the
stand-in's launch fault switch: the sub-cluster that folds the range to a constant must hand the
constant's value out, never its unwritten output buffer.

Each case runs a fresh interpreter: the clustering switch, the trace and the fault switch belong
to the process.
"""
import json
import re
import textwrap

import numpy as np
import pytest

from conftest import run_python

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
_SIZES = [1, 2, 5, 2, 13, 1]

_BODY = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    sizes = [int(s) for s in sys.argv[2].split(",")]

    def n_of(x):
        return tf.shape(x)[0]

    def as_float(r):
        return tf.cast(r, tf.float32)

    # name: (rank of the None-batch input, function)
    FUNCTIONS = {
        "size": (2, lambda x: tf.range(tf.size(x))),
        "size_of_vector": (1, lambda x: tf.range(tf.size(x))),
        "dim0": (2, lambda x: tf.range(n_of(x))),
        "start_and_step": (2, lambda x: tf.range(1, tf.size(x), 2)),
        "moving_start": (2, lambda x: tf.range(n_of(x), n_of(x) + 3)),
        "step_of_batch": (2, lambda x: tf.range(n_of(x), 4 * n_of(x) + 1, n_of(x))),
        "scaled": (2, lambda x: as_float(tf.range(tf.size(x))) * 2. + tf.reduce_sum(x)),
        "reshaped": (2, lambda x: tf.reshape(as_float(tf.range(tf.size(x))), tf.shape(x)) * x),
    }
    selected = sys.argv[3].split(",")
    out = {}
    for name in selected:
        rank, make = FUNCTIONS[name]
        spec = tf.TensorSpec([None, 4][:rank], tf.float32)
        f = tf.function(make, input_signature=[spec])
        calls = []
        for n in sizes:
            x = (np.arange(n * 4, dtype=np.float32).reshape(n, 4) % 7) - 2.5
            if rank == 1:
                x = x[:, 0]
            with tf.device("/device:KVU:0"):
                got = f(tf.constant(x))
            with tf.device("/device:CPU:0"):
                want = f(tf.constant(x))
            calls.append({"n": n, "got": got.numpy().tolist(), "got_dtype": got.dtype.name,
                          "device": got.device, "want": want.numpy().tolist(),
                          "want_dtype": want.dtype.name, "want_device": want.device})
        out[name] = calls
    print(json.dumps(out))
    """
)


def _by_hand(name, n):
    """The sequence NumPy gives for a batch of n rows (x as the child builds it)."""
    x = (np.arange(n * 4, dtype=np.float32).reshape(n, 4) % 7) - 2.5
    size = 4 * n
    return {
        "size": lambda: np.arange(size),
        "size_of_vector": lambda: np.arange(n),
        "dim0": lambda: np.arange(n),
        "start_and_step": lambda: np.arange(1, size, 2),
        "moving_start": lambda: np.arange(n, n + 3),
        "step_of_batch": lambda: np.arange(n, 4 * n + 1, n),
        "scaled": lambda: np.arange(size, dtype=np.float32) * 2. + x.sum(dtype=np.float32),
        "reshaped": lambda: np.arange(size, dtype=np.float32).reshape(n, 4) * x,
    }[name]()


_NAMES = ["size", "size_of_vector", "dim0", "start_and_step", "moving_start", "step_of_batch",
          "scaled", "reshaped"]


def _check_calls(name, calls):
    assert [c["n"] for c in calls] == _SIZES, name
    for call in calls:
        expected = _by_hand(name, call["n"])
        assert call["want_device"].endswith("device:CPU:0"), (name, call)
        np.testing.assert_allclose(np.asarray(call["want"], dtype=expected.dtype), expected,
                                   rtol=1e-6, err_msg=name)
        assert call["device"].endswith("device:KVU:0"), (name, call)
        assert call["got_dtype"] == call["want_dtype"], (name, call)
        got = np.asarray(call["got"])
        assert got.shape == expected.shape, (name, call["n"], got.shape, expected.shape)
        np.testing.assert_array_equal(got, np.asarray(call["want"]), err_msg=f"{name} {call['n']}")


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_range_follows_each_batch(plugin, tmp_path, clustering):
    trace = tmp_path / "trace.txt"
    env = dict(_CLUSTERING[clustering], KVUSIM_TRACE=str(trace))
    out = run_python(_BODY, plugin, ",".join(map(str, _SIZES)), ",".join(_NAMES), env=env,
                     cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    # No call took the fallback road: each bucket recipe's launch succeeded.
    assert "Computation on KVU failed" not in out.stderr, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    assert sorted(results) == sorted(_NAMES)
    for name, calls in results.items():
        _check_calls(name, calls)
    # The device computed sequences whose bounds changed from call to call.
    assert re.search(r" api node range_i32 '[^']*range[^']*' of recipe", trace.read_text(),
                     re.IGNORECASE)


# The fallback road exists for clusters only. Every launch of a recipe holding a range node
# fails, so each call that reaches one runs its sub-clusters one by one; the sub-cluster that
# folds the range to a constant (its batch is known there) must write the constant.
@pytest.mark.expects_cpu_fallback(reason="KVUSIM_FAIL_LAUNCH refuses every launch of a range")
def test_range_folded_on_the_fallback_road_carries_its_value(plugin, tmp_path):
    trace = tmp_path / "trace.txt"
    env = {"KVUSIM_TRACE": str(trace), "KVUSIM_FAIL_LAUNCH": "range_i32"}
    names = ["scaled", "reshaped"]
    out = run_python(_BODY, plugin, ",".join(map(str, _SIZES)), ",".join(names), env=env,
                     cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    assert "Computation on KVU failed" in out.stderr, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    for name in names:
        _check_calls(name, results[name])
    # The folded constant was written by the device into the sub-cluster's output.
    assert re.search(r" api node identity 'range/[^']*KaveroDevConst' of recipe",
                     trace.read_text()), trace.read_text()[-3000:]
