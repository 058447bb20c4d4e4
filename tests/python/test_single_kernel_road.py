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


# A kernel's call that repeats its last one takes the short road (the recipe remembered by the
# kernel); each row changes one thing that enters the recipe's signature, or nothing, and every
# result is compared with the CPU's. A recipe reused for the wrong call shows in the values: the
# one compiled for add(a, a) reads one buffer for both inputs, and the one for a sum over axis 0
# gives other values for axis 1 of the same square matrix.
_REPEATS = """
rng = np.random.default_rng(11)
def m(*shape, dtype=np.float32):
    return tf.constant(rng.integers(-9, 9, size=shape).astype(dtype))
a, b, c = m(3, 3), m(3, 3), m(3, 3)
d, e = m(4, 4), m(4, 4)
steps = [
    ("add", lambda x, y: tf.raw_ops.AddV2(x=x, y=y),
     [(a, b), (a, b), (b, c), (d, d), (d, d), (d, e), (e, e), (m(2, 3), m(2, 3)), (a, c)]),
    ("add_int", lambda x, y: tf.raw_ops.AddV2(x=x, y=y),
     [(m(4, dtype=np.int32), m(4, dtype=np.int32))] * 2),
    ("sum", lambda x, axis: tf.reduce_sum(x, axis=axis), [(a, 0), (b, 0), (a, 1), (a, 1), (a, 0)]),
    ("reshape", lambda x, s: tf.reshape(x, s), [(a, [9]), (b, [9]), (a, [1, 9]), (a, [9])]),
    ("shape", lambda x, _: tf.shape(x), [(a, None), (m(2, 5), None), (a, None)]),
    ("unique", lambda x, _: tf.unique(x)[0],
     [(tf.constant([1, 1, 2]), None), (tf.constant([3, 4, 5]), None), (tf.constant([7, 7, 7]), None)]),
]
wrong = []
launches = device_counters(sys.argv[3]).launches
calls = 0
for name, fn, args in steps:
    for k, (x, y) in enumerate(args):
        with tf.device("/device:CPU:0"):
            want = fn(x, y).numpy()
        with tf.device("/device:KVU:0"):
            got = fn(x, y)
        calls += 1
        if not got.device.endswith("KVU:0"):
            wrong.append([name, k, "ran on " + got.device])
        elif got.shape != want.shape or not np.array_equal(got.numpy(), want):
            wrong.append([name, k, got.numpy().tolist(), want.tolist()])
return {"wrong": wrong, "launches": device_counters(sys.argv[3]).launches - launches,
        "calls": calls}
"""


@_SHARED
def test_repeated_calls_follow_every_change_of_their_signature(plain):
    got = scenario_result(plain, "repeats")
    assert got["wrong"] == []
    # Every call but the forwarded reshapes and the host-memory shapes launched on the device.
    assert got["launches"] >= got["calls"] - 7


# The caching switch changed between calls of the same signature: while it is off the cache is
# emptied after every call, so calls that would repeat a remembered recipe compile again; once it
# is unset the recipe of the next call is kept and found. The counts are this op's compilations.
_CACHING_FLIPPED = """
import os
x = tf.constant([[1.0, -2.0], [3.0, -4.0]])
marks, values = [], []
def calls(n):
    for _ in range(n):
        with tf.device("/device:KVU:0"):
            values.append(tf.nn.relu(x).numpy().tolist())
calls(3)
marks.append("on")
os.environ["KAVERO_CACHING"] = "0"
calls(3)
marks.append("off")
del os.environ["KAVERO_CACHING"]
calls(3)
print(json.dumps(values))
"""


def test_caching_switched_off_between_repeated_calls_compiles_every_call(plugin, test_ops,
                                                                         tmp_path):
    env = {"TF_CAPTURE_RUNTIME_EVENTS_CONFIG": "dir=events"}
    values = _run(plugin, test_ops, _CACHING_FLIPPED, tmp_path, env)
    assert values == [[[1.0, 0.0], [3.0, 0.0]]] * 9
    names = [n for n in graph_compilations(tmp_path / "events") if n.startswith("Relu")]
    # 1 while on; while off, the first call still finds the recipe (then the cache is emptied)
    # and the two others compile; 1 once on again.
    assert len(names) == 4, names


# Repeated calls on a stream that is not idle (every item delayed, so launches are still queued
# when the kernel returns) and calls whose launch fails: the short road leaves those launches
# to the completion road, which keeps their resources and keeps a failure on record.
_BUSY_AND_FAILED = """
import ctypes
runtime = ctypes.CDLL(sys.argv[3])
x = tf.constant([[1.0, -2.0], [3.0, -4.0]])
want = [[3.0, 0.0], [7.0, 0.0]]
def step(v):
    with tf.device("/device:KVU:0"):
        return tf.nn.relu(tf.raw_ops.AddV2(x=v, y=v) + 1.0)
def attempt(fn):
    try:
        return ["ok", fn()]
    except tf.errors.OpError as e:
        return ["error", type(e).__name__]
out = {}
# The same calls ten times over, each launch queued behind the one before.
out["chained"] = [step(x).numpy().tolist() for _ in range(10)]
with tf.device("/device:KVU:0"):
    y = x
    for _ in range(6):
        y = tf.raw_ops.AddV2(x=y, y=x)
out["chain"] = y.numpy().tolist()
# A failure of a remembered recipe: refused at launch, then failed on the stream.
for name, spec in (("refused", b"recipe:Relu*"), ("failed_on_stream", b"recipe:Relu*@async")):
    step(x).numpy()  # the recipe is remembered
    assert runtime.kvusim_set_fault(b"launch", spec) == 0
    failed = attempt(lambda: step(x).numpy().tolist())
    assert runtime.kvusim_set_fault(b"launch", b"") == 0
    before = device_counters(sys.argv[3]).launches
    out[name] = [failed, step(x).numpy().tolist(),
                 device_counters(sys.argv[3]).launches - before]
out["want"] = want
print(json.dumps(out))
"""


@pytest.mark.parametrize("env", [{}, {"KVUSIM_DELAY_US": "200"}], ids=["idle", "busy"])
def test_busy_streams_and_failed_launches_of_remembered_recipes(plugin, test_ops, tmp_path, env):
    out = _run(plugin, test_ops, _BUSY_AND_FAILED, tmp_path, env)
    want = out["want"]
    assert out["chained"] == [want] * 10
    assert out["chain"] == [[7.0, -14.0], [21.0, -28.0]]
    for name in ("refused", "failed_on_stream"):
        failed, after, launches = out[name]
        assert failed == ["error", "InternalError"], name
        # The next calls run on the device again, with the right values.
        assert after == want, name
        assert launches == 3, name


@pytest.fixture(scope="module")
def plain(plugin, test_ops, tmp_path_factory):
    """The scenarios without a switch, run in one interpreter."""
    bodies = {"add_table": _ADD_TABLE, "empty": _EMPTY, "forward_and_host": _FORWARD_AND_HOST,
              "repeats": _REPEATS}
    return _run(plugin, test_ops, grouped_scenarios(bodies), tmp_path_factory.mktemp("plain"))
