"""Device kernels run alone on "/device:KVU:0" in eager mode, as one-node clusters: results
against TensorFlow's CPU kernels, recipes compiled once per signature, forwarded, host-memory
and empty outputs.

Scenarios that count compilations run in a fresh interpreter each: the device, its recipe cache
and the event log are process-wide. The others share one. The test op library (tests/ops)
registers "KvuRoadTestAdd" through the plug-in's custom-kernel API. Soft placement is off, so an
op without a KVU kernel fails instead of quietly running on the CPU.
"""
import json
import textwrap

import pytest

from conftest import (COUNTERS_PRELUDE, graph_compilations, grouped_scenarios, run_python,
                      runtime_path, scenario_result)

# The tests of the shared child run in one worker, so it starts once.
_SHARED = pytest.mark.xdist_group("single_kernel_road_plain")

_PRELUDE = """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
ops = tf.load_op_library(sys.argv[2])
tf.config.set_soft_device_placement(False)
"""


@pytest.fixture(scope="session")
def test_ops(plugin):
    path = plugin.parent / "kvu_road_test_ops.so"
    if not path.exists():
        pytest.fail(f"test op library not built: {path}")
    return path


def _run(plugin, test_ops, body, cwd, env=None):
    """Runs `body` with the plug-in and the test ops loaded; returns the last JSON line."""
    script = _PRELUDE + COUNTERS_PRELUDE + textwrap.dedent(body)
    out = run_python(script, plugin, test_ops, runtime_path(), env=env, cwd=cwd, timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


_ADD_TABLE = """
cases = [
    ([], []), ([1], [1]), ([5], [5]), ([2, 3], [2, 3]), ([2, 3, 4], [2, 3, 4]),
    ([2, 3], [3]), ([4, 1], [1, 5]), ([], [3, 2]), ([1, 2, 1, 2, 3], [1, 2, 1, 2, 3]),
]
rng = np.random.default_rng(7)
wrong = []
launches = device_counters(sys.argv[3]).launches
for dtype in (tf.float32, tf.int32, tf.bfloat16):
    for sa, sb in cases:
        a = tf.constant(rng.integers(-50, 50, size=sa), dtype=dtype)
        b = tf.constant(rng.integers(-50, 50, size=sb), dtype=dtype)
        with tf.device("/device:CPU:0"):
            want = tf.add(a, b)
        with tf.device("/device:KVU:0"):
            got = ops.kvu_road_test_add(a=a, b=b)
        if not got.device.endswith("KVU:0"):
            wrong.append([str(dtype), sa, sb, "ran on " + got.device])
        elif got.shape != want.shape or not np.array_equal(
                got.numpy().astype(np.float64), want.numpy().astype(np.float64)):
            wrong.append([str(dtype), sa, sb, str(got.numpy()), str(want.numpy())])
return {"wrong": wrong,
        "launches": device_counters(sys.argv[3]).launches - launches}
"""


@_SHARED
def test_device_kernel_equals_cpu_for_shapes_and_types(plain):
    table = scenario_result(plain, "add_table")
    assert table["wrong"] == []
    # Each of the 27 calls launched its recipe on the stand-in.
    assert table["launches"] >= 27


_COMPILATIONS = """
import glob
calls = [([2, 3], [2, 3]), ([2, 3], [2, 3]), ([4], [4]), ([2, 3], [2, 3]), ([4], [4])]
results = []
for sa, sb in calls:
    a = tf.ones(sa)
    b = tf.fill(sb, 2.0)
    with tf.device("/device:KVU:0"):
        out = ops.kvu_road_test_add(a=a, b=b)
    results.append(float(np.sum(out.numpy())))
print(json.dumps(results))
"""


def _add_compilations(directory):
    return [n for n in graph_compilations(directory) if n.startswith("KvuRoadTestAdd")]


@pytest.mark.parametrize(
    "caching, compilations",
    [
        (None, 2),  # one recipe per signature, found again in the recipe cache
        ("0", 5),  # caching off: every call compiles
    ],
)
def test_a_recipe_is_compiled_once_per_signature(plugin, test_ops, tmp_path, caching,
                                                 compilations):
    env = {"TF_CAPTURE_RUNTIME_EVENTS_CONFIG": "dir=events"}
    if caching is not None:
        env["KAVERO_CACHING"] = caching
    results = _run(plugin, test_ops, _COMPILATIONS, tmp_path, env)
    assert results == [18.0, 18.0, 12.0, 18.0, 12.0]
    # Other ops of the script (tf.ones, tf.fill) may run on the device too: count this op's.
    names = _add_compilations(tmp_path / "events")
    assert len(names) == compilations, names


_EMPTY = """
out = []
for shape in ([0], [2, 0], [0, 3, 1]):
    x = tf.zeros(shape)
    with tf.device("/device:KVU:0"):
        for got in (tf.fill(shape, 1.0), tf.zeros_like(x), tf.reshape(x, [-1])):
            out.append([got.shape.as_list(), got.device.endswith("KVU:0")])
return out
"""


@_SHARED
def test_empty_outputs(plain):
    want = []
    for shape in ([0], [2, 0], [0, 3, 1]):
        want += [[shape, True], [shape, True], [[0], True]]
    assert scenario_result(plain, "empty") == want


_FORWARD_AND_HOST = """
x = tf.constant(np.arange(24, dtype=np.float32).reshape(2, 3, 4))
with tf.device("/device:KVU:0"):
    y = ops.kvu_road_test_add(a=x, b=tf.zeros([4]))   # on the device
    r = tf.reshape(y, [6, 4])                         # forwarded from its input
    s = tf.shape(y)                                   # a host-memory output
    s2 = tf.shape(r)
return {
    "reshape": r.numpy().tolist() == np.arange(24).reshape(6, 4).tolist(),
    "shape": s.numpy().tolist(),
    "shape2": s2.numpy().tolist(),
    "devices": [t.device.split("/")[-1] for t in (r, s)],
}
"""


@_SHARED
def test_forwarded_and_host_memory_outputs(plain):
    got = scenario_result(plain, "forward_and_host")
    assert got == {
        "reshape": True,
        "shape": [2, 3, 4],
        "shape2": [6, 4],
        "devices": ["device:KVU:0", "device:KVU:0"],
    }


_GROWING = """
wrong = []
for n in range(1, 9):
    a = tf.constant(np.arange(n * 3, dtype=np.float32).reshape(n, 3))
    b = tf.constant(np.ones(3, dtype=np.float32))
    with tf.device("/device:KVU:0"):
        got = ops.kvu_road_test_add(a=a, b=b)
    if got.shape.as_list() != [n, 3] or not np.array_equal(got.numpy(), a.numpy() + 1):
        wrong.append([n, got.shape.as_list()])
print(json.dumps(wrong))
"""


@pytest.mark.parametrize("env", [{}, {"TF_FORCE_DYNAMIC_DIMS": "1"}])
def test_growing_shapes(plugin, test_ops, tmp_path, env):
    # A kernel run alone is compiled for the static shapes of each call, whatever the
    # dynamic-shape settings: one recipe per shape, each with the call's values and shape.
    env = dict(env, TF_CAPTURE_RUNTIME_EVENTS_CONFIG="dir=events")
    assert _run(plugin, test_ops, _GROWING, tmp_path, env) == []
    names = _add_compilations(tmp_path / "events")
    assert len(names) == 8, names


@pytest.fixture(scope="module")
def plain(plugin, test_ops, tmp_path_factory):
    """The scenarios without a switch, run in one interpreter."""
    bodies = {"add_table": _ADD_TABLE, "empty": _EMPTY, "forward_and_host": _FORWARD_AND_HOST}
    return _run(plugin, test_ops, grouped_scenarios(bodies), tmp_path_factory.mktemp("plain"))
