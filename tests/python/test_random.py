"""Random-number kernels on KVU: distributions against their analytic moments and the CPU draws,
seeds (fresh values per call, equal sequences for equal seeds across processes, the seed ops),
the generator a shape selects, bad input against TensorFlow's CPU errors, and the registered
kernels.

Values are never bit-equal to the CPU (the device's generators are its own); checks are
statistical with fixed seeds, so they are deterministic. Every scenario runs with soft placement
off and checks the stand-in's launch counter or the result's device. Scenarios that need a
process of their own (determinism switch, traces, registrations) run in fresh interpreters.
"""
import json
import math
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, grouped_scenarios, run_python, runtime_path, scenario_result
from kvu_tester import Case, kvu, t  # noqa: F401 (kvu is a fixture)

_PRELUDE = """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
ops = tf.load_op_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
CPU, KVU = "/device:CPU:0", "/device:KVU:0"

def launches():
    return device_counters(sys.argv[2]).launches

def on_kvu(fn):
    before = launches()
    with tf.device(KVU):
        y = fn()
    assert y.device.endswith("KVU:0"), y.device
    assert launches() > before, "nothing launched"
    return y

def on_cpu(fn):
    with tf.device(CPU):
        return fn()

def moments(y):
    v = tf.cast(y, tf.float32).numpy().astype(np.float64).ravel()
    return {"n": int(v.size), "min": float(v.min()), "max": float(v.max()),
            "mean": float(v.mean()), "std": float(v.std())}
"""


def _run(plugin, body, tmp_path, env=None):
    script = _PRELUDE + COUNTERS_PRELUDE + textwrap.dedent(body)
    out = run_python(script, plugin, runtime_path(), env=env, cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


_SCENARIOS = {
    "uniform": """
        out = {}
        for dtype in ("float32", "bfloat16"):
            for shape in ([2, 3], [1500], [32, 32], [1000000]):
                f = lambda: tf.raw_ops.RandomUniform(shape=tf.constant(shape), dtype=dtype,
                                                     seed=7, seed2=3)
                y = on_kvu(f)
                assert y.shape == shape and y.dtype.name == dtype
                out[f"{dtype}/{shape}"] = {"kvu": moments(y), "cpu": moments(on_cpu(f))}
        return out
    """,
    "scaled_uniform": """
        f = lambda: tf.random.uniform([4096], minval=-3.0, maxval=5.0, seed=11)
        return {"kvu": moments(on_kvu(f)), "cpu": moments(on_cpu(f))}
    """,
    "normal": """
        out = {}
        for dtype in ("float32", "bfloat16"):
            for shape in ([1], [7, 3], [200000]):
                f = lambda: tf.raw_ops.RandomStandardNormal(shape=tf.constant(shape, tf.int64),
                                                            dtype=dtype, seed=5, seed2=1)
                y = on_kvu(f)
                assert y.shape == shape
                out[f"{dtype}/{shape}"] = {"kvu": moments(y), "cpu": moments(on_cpu(f))}
        return out
    """,
    "device_ops": """
        seed = lambda: ops.kavero_random_seed(seed=3, seed2=4)
        out = {"seed": on_kvu(seed).numpy().tolist()}
        # Tensor attributes need a graph: the ops run inside a function (the cluster road,
        # seeded from their "random_seed" input).
        proto = lambda v, dtype: tf.make_tensor_proto(np.array(v), dtype=dtype)
        u = on_kvu(tf.function(lambda: ops.kavero_random_uniform_with_scale(
            shape=[50000], random_seed=tf.constant([9]), minval=proto(-1.0, tf.float32),
            scale=proto(2.0, tf.float32), dtype=tf.float32, seed=1, seed2=2)))
        out["with_scale"] = moments(u)
        m = on_kvu(tf.function(lambda: ops.kavero_random_uniform_with_maxval(
            shape=[3000], random_seed=tf.constant([9]), minval=proto(0.5, tf.bfloat16),
            maxval=proto(2.0, tf.bfloat16), dtype=tf.bfloat16, seed=1, seed2=2)))
        out["with_maxval"] = moments(m)
        n = on_kvu(lambda: ops.kavero_random_standard_normal(
            shape=[0, 5], random_seed=tf.constant([1]), dtype=tf.float32, seed=1, seed2=2))
        out["empty"] = n.shape.as_list()
        return out
    """,
    "calls_differ": """
        with tf.device(KVU):
            shape = tf.constant([3000])
        f = lambda: tf.raw_ops.RandomUniform(shape=shape, dtype=tf.float32, seed=5, seed2=6)
        a, b = on_kvu(f).numpy(), on_kvu(f).numpy()
        small = lambda: tf.raw_ops.RandomUniform(shape=[6], dtype=tf.float32, seed=5, seed2=6)
        c, d = on_kvu(small).numpy(), on_kvu(small).numpy()
        return {"large_equal": bool(np.array_equal(a, b)),
                "small_equal": bool(np.array_equal(c, d))}
    """,
    "integers": """
        out = {}
        bounds = {"small": (-10, 10), "modulo": (100000, 200000), "wide": (-1, 2**31 - 1),
                  "full": (-2**31, 2**31 - 1)}
        for name, (lo, hi) in bounds.items():
            f = lambda: tf.raw_ops.RandomUniformInt(shape=[20000], minval=lo, maxval=hi,
                                                    seed=3, seed2=4)
            v = on_kvu(f).numpy().astype(np.int64)
            out[name] = {"min": int(v.min()), "max": int(v.max()), "mean": float(v.mean()),
                         "distinct": int(np.unique(v).size),
                         "all_x128": bool(np.all(v % 128 == 0)), "lo": lo, "hi": hi}
        return out
    """,
    "bad_input": """
        cases = {
            "matrix_shape": lambda: tf.raw_ops.RandomUniform(shape=[[2, 3]], dtype=tf.float32),
            "negative": lambda: tf.raw_ops.RandomUniform(shape=[2, -3], dtype=tf.float32),
            "empty_range": lambda: tf.raw_ops.RandomUniformInt(shape=[3], minval=5, maxval=5),
            "vector_bound": lambda: tf.raw_ops.RandomUniformInt(shape=[3], minval=[1, 2],
                                                                maxval=5),
            "overflow": lambda: tf.raw_ops.RandomStandardNormal(
                shape=tf.constant([2**40, 2**40], tf.int64), dtype=tf.float32),
        }
        out = {}
        for name, f in cases.items():
            got = []
            for device in (CPU, KVU):
                try:
                    with tf.device(device):
                        f().numpy()
                    got.append(None)
                except tf.errors.OpError as e:
                    got.append([type(e).__name__, e.message.split(" [Op:")[0]])
            out[name] = got
        return out
    """,
}


@pytest.fixture(scope="module")
def results(plugin, tmp_path_factory):
    return _run(plugin, grouped_scenarios(_SCENARIOS), tmp_path_factory.mktemp("random"))


def _sd(dist, low, high):
    return (high - low) / np.sqrt(12.0) if dist == "uniform" else 1.0


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
@pytest.mark.parametrize("shape", ["[2, 3]", "[1500]", "[32, 32]", "[1000000]"])
def test_uniform_is_bounded_with_the_moments_of_the_cpu(results, dtype, shape):
    r = scenario_result(results, "uniform")[f"{dtype}/{shape}"]
    kvu, cpu = r["kvu"], r["cpu"]
    assert 0.0 <= kvu["min"] and kvu["max"] < 1.0
    se = _sd("uniform", 0, 1) / np.sqrt(kvu["n"])
    # Five standard errors of the mean, against 1/2 and against the CPU's draw.
    assert abs(kvu["mean"] - 0.5) < 5 * se + 0.004 * (dtype == "bfloat16")
    assert abs(kvu["mean"] - cpu["mean"]) < 5 * np.sqrt(2) * se + 0.004 * (dtype == "bfloat16")
    if kvu["n"] >= 1000:
        assert abs(kvu["std"] - _sd("uniform", 0, 1)) < 0.03


def test_uniform_with_bounds(results):
    r = scenario_result(results, "scaled_uniform")
    kvu = r["kvu"]
    assert -3.0 <= kvu["min"] and kvu["max"] < 5.0
    assert abs(kvu["mean"] - 1.0) < 5 * 8 / np.sqrt(12 * 4096)
    assert abs(kvu["mean"] - r["cpu"]["mean"]) < 5 * np.sqrt(2) * 8 / np.sqrt(12 * 4096)


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
@pytest.mark.parametrize("shape", ["[1]", "[7, 3]", "[200000]"])
def test_normal_has_standard_moments(results, dtype, shape):
    kvu = scenario_result(results, "normal")[f"{dtype}/{shape}"]["kvu"]
    assert np.isfinite(kvu["min"]) and np.isfinite(kvu["max"])
    if kvu["n"] >= 1000:
        assert abs(kvu["mean"]) < 5 / np.sqrt(kvu["n"])
        assert abs(kvu["std"] - 1.0) < 0.02
        assert kvu["max"] > 3.0 and kvu["min"] < -3.0


def test_device_ops_through_their_wrappers(results):
    r = scenario_result(results, "device_ops")
    assert len(r["seed"]) == 1
    ws = r["with_scale"]  # minval -1, scale 2: [-1, 1)
    assert -1.0 <= ws["min"] and ws["max"] < 1.0 and abs(ws["mean"]) < 0.02
    wm = r["with_maxval"]  # bfloat16 bounds 0.5 and 2.0
    assert 0.5 <= wm["min"] and wm["max"] < 2.0 and abs(wm["mean"] - 1.25) < 0.05
    assert r["empty"] == [0, 5]


def test_a_second_call_draws_other_numbers(results):
    r = scenario_result(results, "calls_differ")
    assert r == {"large_equal": False, "small_equal": False}


@pytest.mark.parametrize("case", ["matrix_shape", "negative", "overflow", "empty_range",
                                  "vector_bound"])
def test_bad_input_fails_like_the_cpu(results, case):
    cpu, kvu = scenario_result(results, "bad_input")[case]
    assert cpu is not None and kvu is not None
    assert kvu[0] == cpu[0] == "InvalidArgumentError"
    if case in ("negative", "overflow", "empty_range"):
        assert kvu[1] == cpu[1]


@pytest.mark.parametrize("name", ["small", "modulo", "wide", "full"])
def test_integers_lie_in_the_half_open_range(results, name):
    r = scenario_result(results, "integers")[name]
    lo, hi = r["lo"], r["hi"]
    assert lo <= r["min"] and r["max"] < hi
    width = hi - lo
    # Mean within five standard errors of the midpoint; wide ranges use every low bit.
    assert abs(r["mean"] - (lo + hi - 1) / 2) < 5 * width / np.sqrt(12 * 20000)
    assert not r["all_x128"]
    assert r["distinct"] == min(width, r["distinct"]) and r["distinct"] > min(width, 20000) * 0.6


_SEQUENCE = """
f = lambda: tf.raw_ops.RandomUniform(shape=[2000], dtype=tf.float32, seed=21, seed2=8)
s = lambda: ops.kavero_random_seed(seed=21, seed2=8)
print(json.dumps({"values": [on_kvu(f).numpy()[:8].tolist() for _ in range(3)],
                  "seeds": [on_kvu(s).numpy().tolist() for _ in range(1)]}))
"""


def test_equal_seeds_give_equal_sequences_in_two_processes(plugin, tmp_path):
    a = _run(plugin, _SEQUENCE, tmp_path)
    b = _run(plugin, _SEQUENCE, tmp_path)
    assert a == b
    assert a["values"][0] != a["values"][1]


def test_seed_op_counts_up_from_its_state(plugin, tmp_path):
    # Eager calls of one op build one kernel per call site; a tf.function keeps one kernel.
    body = """
    @tf.function
    def seed():
        return ops.kavero_random_seed(seed=5, seed2=6)
    with tf.device(KVU):
        values = [seed().numpy().tolist()[0] for _ in range(3)]
    print(json.dumps({"values": values}))
    """
    r = _run(plugin, body, tmp_path)
    v = r["values"]
    assert v[1] == v[0] + 1 and v[2] == v[0] + 2


_LOOP_DRAWS = """
import os
ITERATIONS, CALLS = 200, 3
CASES = json.loads(os.environ["LOOP_CASES"])
trace = os.environ["KVUSIM_TRACE"]

def loop_of_draws(shape):
    @tf.function
    def draws(n):
        rows = tf.TensorArray(tf.float32, size=n)
        def body(i, rows):
            return i + 1, rows.write(i, tf.random.uniform(shape))
        return tf.while_loop(lambda i, _: i < n, body, (tf.constant(0), rows))[1].stack()
    return draws

def rows_of_calls(device, shape):
    f = loop_of_draws(shape)
    with tf.device(device):
        calls = [f(tf.constant(ITERATIONS)) for _ in range(CALLS)]
    assert all(c.device.endswith(device[len("/device:"):]) for c in calls), calls[0].device
    rows = np.concatenate([c.numpy().reshape(ITERATIONS, -1) for c in calls])
    return {"rows": len(rows), "distinct": len(np.unique(rows, axis=0)),
            "in_range": bool(rows.min() >= 0.0 and rows.max() < 1.0)}

out = {}
for clustered, shape in CASES:
    if clustered:
        os.environ.pop("TF_DISABLE_VORUDE", None)
    else:
        os.environ["TF_DISABLE_VORUDE"] = "1"
    start = os.path.getsize(trace) if os.path.exists(trace) else 0
    kvu = rows_of_calls(KVU, shape)
    with open(trace) as t:
        t.seek(start)
        ran = [line.split(" of recipe ")[1].split(" -> ")[0] for line in t
               if " node philox_random_uniform_f32 " in line
               or " node random_uniform_fwd_f32 " in line]
    out[f"{clustered}/{shape}"] = {"kvu": kvu, "cpu": rows_of_calls(CPU, shape),
                                   "draw_recipes": sorted(set(ran)), "draws": len(ran)}
print(json.dumps(out))
"""

_BOTH_ROADS = [[clustered, shape] for clustered in (True, False) for shape in ([4], [3, 5], [1500])]


@pytest.mark.parametrize("stream, cases", [
    ("inline", _BOTH_ROADS),
    # Slow streams queue every launch: each draw must wait for its own seed op's launch. Only
    # clusters read the seed op's output (a single draw keeps a seed of its own).
    ("delayed", [[True, [4]], [True, [1500]]]),
])
def test_draws_of_a_while_loop_never_repeat(plugin, tmp_path, stream, cases):
    # Every iteration's seed op may run before the previous iteration's draw is enqueued: each
    # draw must still read a seed of its own, in one call and across calls.
    env = {"KVUSIM_TRACE": str(tmp_path / "trace.txt"), "LOOP_CASES": json.dumps(cases)}
    if stream == "delayed":
        env["KVUSIM_DELAY_US"] = "50,seed=3"
    r = _run(plugin, _LOOP_DRAWS, tmp_path, env=env)
    assert len(r) == len(cases)
    rows = 200 * 3
    for key, case in r.items():
        assert case["cpu"] == {"rows": rows, "distinct": rows, "in_range": True}, key
        assert case["kvu"] == case["cpu"], key
        # Every row was drawn on the device, in a cluster's recipe only when clustering is on.
        assert case["draws"] == rows, key
        clustered = key.startswith("True/")
        assert all(name.startswith("kavero_cluster_") == clustered
                   for name in case["draw_recipes"]), (key, case["draw_recipes"])


def test_determinism_refuses_unseeded_random_uniform(plugin, tmp_path):
    body = """
    try:
        with tf.device(KVU):
            tf.raw_ops.RandomUniform(shape=[4], dtype=tf.float32, seed=0, seed2=0).numpy()
        print(json.dumps(None))
    except tf.errors.OpError as e:
        print(json.dumps([type(e).__name__, e.message]))
    """
    r = _run(plugin, body, tmp_path, env={"TF_DETERMINISTIC_OPS": "1"})
    assert r is not None and r[0] == "InvalidArgumentError"
    assert "When determinism is enabled, random ops must have a seed specified" in r[1]


def test_the_shape_selects_the_generator(plugin, tmp_path):
    trace = tmp_path / "trace.txt"
    body = """
    for shape in ([2, 3], [32, 32]):
        on_kvu(lambda: tf.raw_ops.RandomUniform(shape=shape, dtype=tf.float32, seed=1, seed2=2))
    print(json.dumps(None))
    """
    _run(plugin, body, tmp_path, env={"KVUSIM_TRACE": str(trace)})
    created = [line.split(" api ")[1].split(" -> ")[0] for line in trace.read_text().splitlines()
               if "crvNodeCreate" in line]
    kernels = [c[c.index("(") + 1:-1] for c in created if "(" in c]
    philox = kernels.index("philox_random_uniform_f32")
    default = kernels.index("random_uniform_fwd_f32")
    assert philox < default
    assert "random_uniform_fwd_f32" not in kernels[:philox]


# ---- registrations -------------------------------------------------------------------------------
_F, _BF, _I32, _I64 = "DT_FLOAT", "DT_BFLOAT16", "DT_INT32", "DT_INT64"


def _kernel(op, constraints=(), host=()):
    d = {"op": op, "deviceType": "KVU"}
    if constraints:
        d["constraint"] = [{"name": n, "allowedValues": {"list": {"type": [v]}}}
                           for n, v in constraints]
    if host:
        d["hostMemoryArg"] = list(host)
    return d


def _expected_kernels():
    four = [(_I32, _F), (_I32, _BF), (_I64, _F), (_I64, _BF)]
    expected = {
        "KaveroRandomSeed": [_kernel("KaveroRandomSeed")],
        "KaveroRandomSeedGrouped": [_kernel("KaveroRandomSeedGrouped")],
    }
    for op in ("RandomUniform", "KaveroRandomUniform", "KaveroRandomUniformWithMaxval",
               "KaveroRandomUniformWithScale", "RandomStandardNormal",
               "KaveroRandomStandardNormal"):
        expected[op] = [_kernel(op, [("T", t), ("dtype", d)], ["shape"]) for t, d in four]
    for op in ("RandomUniformInt", "KaveroRandomUniformInt"):
        expected[op] = [_kernel(op, [("T", _I32), ("Tout", _I32)],
                                ["shape", "minval", "maxval"])]
    return expected


_REGISTRATIONS = """
import json, sys
import tensorflow as tf
from google.protobuf import json_format
from tensorflow.python.framework import kernels
tf.load_library(sys.argv[1])
OPS = json.loads(sys.argv[2])
tf.config.list_logical_devices()  # creates the device: the queued registrations run
def kvu(op):
    return [json_format.MessageToDict(k)
            for k in kernels.get_registered_kernels_for_op(op).kernel if k.device_type == "KVU"]
print(json.dumps({op: kvu(op) for op in OPS}))
"""


def test_registered_kernels_are_the_tables(plugin, tmp_path):
    expected = _expected_kernels()
    out = run_python(_REGISTRATIONS, plugin, json.dumps(sorted(expected)), cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])

    def key(k):
        return json.dumps(k, sort_keys=True)

    for op, kernels in expected.items():
        assert sorted(map(key, got[op])) == sorted(map(key, kernels)), op


# ---- truncated normal: the host algorithm, reproduced here ---------------------------------------
def _seed_state(seed, seed2):
    """The standard seed sequence of (seed, seed2), last of four words, mod 2^31 - 1."""
    m32 = 0xFFFFFFFF
    v = [seed & m32, seed2 & m32]
    b = [0x8B8B8B8B] * 4

    def mix(x):
        return x ^ (x >> 27)

    for k in range(4):
        r1 = (1664525 * mix(b[k % 4] ^ b[(k + 1) % 4] ^ b[(k - 1) % 4])) & m32
        r2 = (r1 + (2 if k == 0 else k + (v[k - 1] if k in (1, 2) else 0))) & m32
        b[(k + 1) % 4] = (b[(k + 1) % 4] + r1) & m32
        b[(k + 2) % 4] = (b[(k + 2) % 4] + r2) & m32
        b[k % 4] = r2
    for k in range(4, 8):
        r3 = (1566083941 * mix((b[k % 4] + b[(k + 1) % 4] + b[(k - 1) % 4]) & m32)) & m32
        r4 = (r3 - k % 4) & m32
        b[(k + 1) % 4] ^= r3
        b[(k + 2) % 4] ^= r4
        b[k % 4] = r4
    return b[3] % 2147483647 or 1


def _truncated_normal(seed, seed2, n):
    f32 = np.float32
    state = [_seed_state(seed, seed2)]

    def uniform():
        state[0] = 16807 * state[0] % 2147483647
        u = f32(state[0] - 1) * f32(2.0**-31)
        return u if u < 1 else f32(0.99999994)

    out, reserve = [], None
    while len(out) < n:
        if reserve is not None:
            z, reserve = reserve, None
        else:
            while True:
                x = f32(2) * uniform() - f32(1)
                y = f32(2) * uniform() - f32(1)
                r = x * x + y * y
                if r <= 1 and r != 0:
                    break
            f = np.sqrt(f32(-2) * np.log(r) / r)
            reserve, z = x * f, y * f
        if -2 <= z <= 2:
            out.append(z)
    return np.array(out, np.float32)


def test_truncated_normal_is_the_host_algorithm(plugin, tmp_path):
    body = """
    f = lambda shape, dtype=tf.float32: tf.raw_ops.TruncatedNormal(
        shape=tf.constant(shape), dtype=dtype, seed=7, seed2=3)
    with tf.device(KVU):
        a = f([4, 25])
        empty = f([0, 3])
        scalar = f(tf.zeros([0], tf.int32))
        half = f([100], tf.bfloat16)
    assert a.device.endswith("KVU:0") and half.device.endswith("KVU:0")
    print(json.dumps({"a": a.numpy().ravel().tolist(), "empty": empty.shape.as_list(),
                      "scalar": scalar.shape.as_list(),
                      "half": tf.cast(half, tf.float32).numpy().tolist()}))
    """
    r = _run(plugin, body, tmp_path)
    want = _truncated_normal(7, 3, 100)
    np.testing.assert_allclose(r["a"], want, rtol=2e-6, atol=2e-7)
    assert r["empty"] == [0, 3] and r["scalar"] == []
    # bfloat16 keeps the upper half of each float of the same draw (a fresh kernel).
    truncated = (want.view(np.uint32) & 0xFFFF0000).view(np.float32)
    assert np.max(np.abs(np.array(r["half"], np.float32) - truncated)) <= 2 ** -7


def _truncated_normal_moments(a=2.0):
    """Mass, variance, fourth moment of the standard normal truncated to [-a, a], and the
    probability of |z| > t for the given t."""
    pdf = lambda x: math.exp(-x * x / 2) / math.sqrt(2 * math.pi)  # noqa: E731
    cdf = lambda x: (1 + math.erf(x / math.sqrt(2))) / 2  # noqa: E731
    mass = cdf(a) - cdf(-a)
    var = 1 - 2 * a * pdf(a) / mass
    m4 = 3 - 2 * (a ** 3 + 3 * a) * pdf(a) / mass
    tail = lambda t: 2 * (cdf(a) - cdf(t)) / mass  # noqa: E731
    return var, m4, tail


def test_truncated_normal_has_the_distribution_of_a_normal_truncated_at_two(plugin, tmp_path):
    body = """
    with tf.device(KVU):
        y = tf.raw_ops.TruncatedNormal(shape=tf.constant([1000, 1000]), dtype=tf.float32,
                                       seed=21, seed2=5)
    assert y.device.endswith("KVU:0"), y.device
    v = y.numpy().astype(np.float64).ravel()
    print(json.dumps({"n": int(v.size), "min": float(v.min()), "max": float(v.max()),
                      "mean": float(v.mean()), "var": float(v.var()),
                      "beyond": int(np.sum(np.abs(v) > 1.9)),
                      "beyond_one": int(np.sum(np.abs(v) > 1.0))}))
    """
    r = _run(plugin, body, tmp_path)
    n = r["n"]
    var, m4, tail = _truncated_normal_moments()
    assert abs(var - 0.7737) < 1e-4
    # Bounds: nothing outside [-2, 2], and both ends are reached (the cut is at 2, not short).
    assert -2.0 <= r["min"] < -1.99 and 1.99 < r["max"] <= 2.0, r
    # Five standard errors of each estimate over n draws.
    assert abs(r["mean"]) < 5 * math.sqrt(var / n), r
    assert abs(r["var"] - var) < 5 * math.sqrt((m4 - var * var) / n), (r, var)
    # The truncation point: the share of draws beyond 1.9 and beyond 1 is the truncated law's.
    for key, t in (("beyond", 1.9), ("beyond_one", 1.0)):
        p = tail(t)
        assert abs(r[key] - n * p) < 5 * math.sqrt(n * p * (1 - p)), (key, r[key], n * p)


# ---- categorical draws, shuffles and the stateless ops -------------------------------------------
_SAMPLING_PRELUDE = """
def on_kvu_empty(fn):
    # An empty result draws nothing; it must still be made on the device.
    with tf.device(KVU):
        y = fn()
    assert y.device.endswith("KVU:0"), y.device
    return y

def error_of(device, fn):
    try:
        with tf.device(device):
            fn().numpy()
        return None
    except tf.errors.OpError as e:
        return [type(e).__name__, e.message.split(" [Op:")[0]]
"""

_LOGITS = [[0.0, 1.0, 2.0], [2.0, 0.0, -1.0]]

_SAMPLING = {
    "categorical": """
        out = {}
        logits = %r
        for t, o in (("float32", "int64"), ("bfloat16", "int32")):
            # The CPU has no bfloat16 kernel: its draws from float32 logits are the reference.
            f = lambda t: tf.raw_ops.Multinomial(logits=tf.constant(logits, t), num_samples=20000,
                                                 seed=4, seed2=5, output_dtype=o)
            freq = lambda y: [[float(np.mean(row == c)) for c in range(3)] for row in y.numpy()]
            y = on_kvu(lambda: f(t))
            out[f"{t}/{o}"] = {"shape": y.shape.as_list(), "dtype": y.dtype.name,
                               "kvu": freq(y), "cpu": freq(on_cpu(lambda: f("float32")))}
        big = lambda: tf.random.categorical([[1000., 0.]], 100, seed=3)
        out["big"] = {"kvu": on_kvu(big).numpy().tolist(), "cpu": on_cpu(big).numpy().tolist()}
        close = lambda: tf.random.categorical([[1000., 1001.]], 4000, seed=3)
        out["close"] = {"kvu": float(np.mean(on_kvu(close).numpy() == 1)),
                        "cpu": float(np.mean(on_cpu(close).numpy() == 1))}
        out["empty"] = [on_kvu_empty(lambda: tf.raw_ops.Multinomial(
            logits=tf.zeros([2, 3]), num_samples=0)).shape.as_list(),
            on_kvu_empty(lambda: tf.raw_ops.Multinomial(
            logits=tf.zeros([0, 3]), num_samples=4)).shape.as_list()]
        d = on_kvu(lambda: ops.kavero_multinomial(
            logits=tf.constant([[0.0, 5.0]]), num_samples=2000, random_seed=tf.constant([9]),
            seed=1, seed2=2, output_dtype=tf.int32))
        out["device_op"] = float(np.mean(d.numpy() == 1))
        return out
    """ % (_LOGITS,),
    "shuffle": """
        out = {}
        base = np.arange(120).reshape(40, 3)
        for dtype in ("float32", "int32", "int8", "bfloat16"):
            x = tf.constant(base, dtype)
            f = lambda: tf.random.shuffle(x, seed=6)
            rows = lambda y: tf.cast(y, tf.float32).numpy().tolist()
            out[dtype] = {"first": rows(on_kvu(f)), "second": rows(on_kvu(f))}
        cube = tf.constant(np.arange(24, dtype=np.float32).reshape(4, 3, 2))
        out["rank3"] = on_kvu(lambda: tf.random.shuffle(cube, seed=2)).numpy().tolist()
        out["vector"] = on_kvu(lambda: tf.random.shuffle(tf.constant(np.arange(20, dtype=np.int32)), seed=2)).numpy().tolist()
        one = tf.constant([[1, 2, 3, 4, 5, 6, 7]])
        out["one_row"] = on_kvu_empty(lambda: tf.random.shuffle(one, seed=2)).numpy().tolist()
        out["empty"] = on_kvu_empty(lambda: tf.random.shuffle(tf.zeros([0, 5]))).shape.as_list()
        d = on_kvu(lambda: ops.kavero_random_shuffle(value=tf.constant(np.arange(30, dtype=np.int32)), random_seed=tf.constant([9]),
                                                    seed=1, seed2=2))
        out["device_op"] = d.numpy().tolist()
        return out
    """,
    "stateless": """
        out = {}
        key = tf.constant([7], tf.uint64)
        counter = tf.constant([3, 0], tf.uint64)
        cases = {
            "uniform_v1_f32": lambda s: tf.raw_ops.StatelessRandomUniform(
                shape=[3000], seed=s, dtype=tf.float32),
            "uniform_v1_bf16": lambda s: tf.raw_ops.StatelessRandomUniform(
                shape=tf.constant([3000], tf.int64), seed=tf.cast(s, tf.int64), dtype=tf.bfloat16),
            "uniform_v2_f32": lambda s: tf.random.stateless_uniform([3000], seed=s),
            "uniform_v2_bf16": lambda s: tf.random.stateless_uniform([3000], seed=s,
                                                                     dtype=tf.bfloat16),
            "int_small": lambda s: tf.raw_ops.StatelessRandomUniformInt(
                shape=[3000], seed=s, minval=-10, maxval=10),
            "int_modulo": lambda s: tf.raw_ops.StatelessRandomUniformInt(
                shape=[3000], seed=s, minval=100000, maxval=200000),
            "int_wide": lambda s: tf.random.stateless_uniform(
                [3000], seed=s, minval=-2000000000, maxval=2000000000, dtype=tf.int32),
            "int64_narrow": lambda s: tf.random.stateless_uniform(
                [3000], seed=s, minval=-5, maxval=70000, dtype=tf.int64),
            "full_i32": lambda s: tf.raw_ops.StatelessRandomUniformFullInt(
                shape=[3000], seed=s, dtype=tf.int32),
            "full_u32": lambda s: tf.random.stateless_uniform(
                [3000], seed=s, minval=None, maxval=None, dtype=tf.uint32),
            "scalar": lambda s: tf.raw_ops.StatelessRandomUniform(
                shape=tf.zeros([0], tf.int32), seed=s, dtype=tf.float32),
        }
        for name, f in cases.items():
            a = on_kvu(lambda: f(tf.constant([1, 2]))).numpy()
            b = on_kvu(lambda: f(tf.constant([1, 2]))).numpy()
            c = on_kvu(lambda: f(tf.constant([1, 3]))).numpy()
            v = a.astype(np.float64).ravel()
            out[name] = {"shape": list(a.shape), "dtype": str(a.dtype),
                         "values": v.tolist(), "repeat": bool(np.array_equal(a, b)),
                         "other_seed_differs": not np.array_equal(a, c)}
        kc = lambda: tf.raw_ops.StatelessRandomUniformFullIntV2(
            shape=[64], key=key, counter=counter, alg=1, dtype=tf.int32)
        kc2 = lambda: tf.raw_ops.StatelessRandomUniformFullIntV2(
            shape=[64], key=tf.constant([8], tf.uint64), counter=counter, alg=1, dtype=tf.int32)
        first = on_kvu(kc).numpy()
        out["key_counter"] = {"repeat": bool(np.array_equal(first, on_kvu(kc).numpy())),
                              "other_key_differs": not np.array_equal(first, on_kvu(kc2).numpy())}
        return out
    """,
    "stateless_bad_input": """
        key = tf.constant([7], tf.uint64)
        counter = tf.constant([3, 0], tf.uint64)
        cases = {
            "alg2": lambda: tf.raw_ops.StatelessRandomUniformIntV2(
                shape=[4], key=key, counter=counter, alg=2, minval=0, maxval=10),
            "short_seed": lambda: tf.raw_ops.StatelessRandomUniform(
                shape=[4], seed=[1], dtype=tf.float32),
            "negative": lambda: tf.raw_ops.StatelessRandomUniform(
                shape=[2, -1], seed=[1, 2], dtype=tf.float32),
            "equal_bounds": lambda: tf.raw_ops.StatelessRandomUniformInt(
                shape=[4], seed=[1, 2], minval=5, maxval=5),
            "vector_bound": lambda: tf.raw_ops.StatelessRandomUniformInt(
                shape=[4], seed=[1, 2], minval=[1], maxval=5),
            "int64_beyond_32_bits": lambda: tf.random.stateless_uniform(
                [1000], [1, 2], minval=-2**40, maxval=2**40, dtype=tf.int64),
            "full_int64": lambda: tf.raw_ops.StatelessRandomUniformFullInt(
                shape=[1000], seed=[1, 2], dtype=tf.int64),
        }
        return {name: [error_of(CPU, f), error_of(KVU, f)] for name, f in cases.items()}
    """,
    "sampling_bad_input": """
        cases = {
            "logits_vector": lambda: tf.raw_ops.Multinomial(logits=[1.0, 2.0], num_samples=3),
            "no_classes": lambda: tf.raw_ops.Multinomial(logits=tf.zeros([2, 0]), num_samples=3),
            "vector_samples": lambda: tf.raw_ops.Multinomial(logits=tf.zeros([2, 2]),
                                                             num_samples=[3]),
            "negative_samples": lambda: tf.raw_ops.Multinomial(logits=tf.zeros([2, 2]),
                                                               num_samples=-1),
        }
        return {name: [error_of(CPU, f), error_of(KVU, f)] for name, f in cases.items()}
    """,
}


@pytest.fixture(scope="module")
def sampling(plugin, tmp_path_factory):
    script = _SAMPLING_PRELUDE + grouped_scenarios(_SAMPLING)
    return _run(plugin, script, tmp_path_factory.mktemp("sampling"))


def _softmax(row):
    e = np.exp(np.array(row) - np.max(row))
    return e / e.sum()


@pytest.mark.parametrize("kind", ["float32/int64", "bfloat16/int32"])
def test_category_frequencies_follow_the_softmax(sampling, kind):
    r = scenario_result(sampling, "categorical")[kind]
    assert r["shape"] == [2, 20000] and r["dtype"] == kind.split("/")[1]
    for row, kvu, cpu in zip(_LOGITS, r["kvu"], r["cpu"]):
        p = _softmax(row)
        se = np.sqrt(p * (1 - p) / 20000)
        np.testing.assert_array_less(np.abs(np.array(kvu) - p), 5 * se + 0.01 * (kind[0] == "b"))
        np.testing.assert_array_less(np.abs(np.array(kvu) - np.array(cpu)),
                                     5 * np.sqrt(2) * se + 0.01 * (kind[0] == "b"))


def test_categorical_with_huge_logits_and_empty_draws(sampling):
    r = scenario_result(sampling, "categorical")
    # exp(1000) overflows unless each row's maximum is subtracted first.
    assert r["big"]["cpu"] == [[0] * 100]
    assert r["big"]["kvu"] == r["big"]["cpu"]
    # Two huge logits one apart: class 1 with probability 1 / (1 + e^-1), not NaN weights.
    p, se = 1 / (1 + np.exp(-1)), np.sqrt(0.73 * 0.27 / 4000)
    assert abs(r["close"]["kvu"] - p) < 5 * se and abs(r["close"]["cpu"] - p) < 5 * se
    assert r["empty"] == [[2, 0], [0, 4]]
    assert r["device_op"] > 0.97  # class 1 has probability 1 / (1 + e^-5)


@pytest.mark.parametrize("dtype", ["float32", "int32", "int8", "bfloat16"])
def test_shuffle_permutes_whole_rows(sampling, dtype):
    r = scenario_result(sampling, "shuffle")[dtype]
    base = np.arange(120).reshape(40, 3).tolist()
    for rows in (r["first"], r["second"]):
        assert sorted(rows) == base
        assert rows != base
    assert r["first"] != r["second"]


def test_shuffle_shapes(sampling):
    r = scenario_result(sampling, "shuffle")
    cube = np.arange(24).reshape(4, 3, 2).tolist()
    assert sorted(r["rank3"]) == cube and r["rank3"] != cube
    assert sorted(r["vector"]) == list(range(20)) and r["vector"] != list(range(20))
    assert r["one_row"] == [[1, 2, 3, 4, 5, 6, 7]]
    assert r["empty"] == [0, 5]
    assert sorted(r["device_op"]) == list(range(30)) and r["device_op"] != list(range(30))


_STATELESS_RANGES = {
    "uniform_v1_f32": (0, 1, "float32"), "uniform_v1_bf16": (0, 1, "bfloat16"),
    "uniform_v2_f32": (0, 1, "float32"), "uniform_v2_bf16": (0, 1, "bfloat16"),
    "int_small": (-10, 10, "int32"), "int_modulo": (100000, 200000, "int32"),
    "int_wide": (-2000000000, 2000000000, "int32"), "int64_narrow": (-5, 70000, "int64"),
    "full_i32": (-2**31, 2**31, "int32"), "full_u32": (0, 2**32, "uint32"),
}


@pytest.mark.parametrize("name", sorted(_STATELESS_RANGES))
def test_stateless_draws_repeat_per_seed_and_fill_their_range(sampling, name):
    r = scenario_result(sampling, "stateless")[name]
    lo, hi, dtype = _STATELESS_RANGES[name]
    assert r["shape"] == [3000] and r["dtype"] == dtype
    assert r["repeat"] and r["other_seed_differs"]
    v = np.array(r["values"])
    assert lo <= v.min() and v.max() < hi
    width = hi - lo
    mean = (lo + hi) / 2 if dtype in ("float32", "bfloat16") else (lo + hi - 1) / 2
    if width < 2**32 and name.startswith("int") and not name.endswith("small"):
        # 32 random bits modulo the width, as on the CPU: the low residues come once more.
        q, r = divmod(2**32, width)
        mean = lo + (q * width * (width - 1) / 2 + r * (r - 1) / 2) / 2**32
    assert abs(v.mean() - mean) < 5 * width / np.sqrt(12 * 3000) + 0.01 * width * (
        dtype == "bfloat16")
    if dtype != "float32" and dtype != "bfloat16":
        assert not np.all(v % 128 == 0)
        assert np.unique(v).size > min(width, 3000) * 0.6


def test_stateless_scalar_and_key_counter_forms(sampling):
    r = scenario_result(sampling, "stateless")
    assert r["scalar"]["shape"] == [] and r["scalar"]["repeat"]
    assert r["key_counter"] == {"repeat": True, "other_key_differs": True}


@pytest.mark.parametrize("case", ["alg2", "short_seed", "negative", "equal_bounds",
                                  "vector_bound"])
def test_stateless_bad_input_fails_like_the_cpu(sampling, case):
    cpu, kvu = scenario_result(sampling, "stateless_bad_input")[case]
    assert cpu is not None and kvu == cpu
    if case == "alg2":
        assert kvu[1] == "Unsupported algorithm id: 2"


def test_stateless_integers_of_an_empty_shape_read_no_bounds(kvu):
    # Nothing is drawn, so equal bounds are not refused: an empty tensor, as on the CPU.
    seed, key, counter = t([1, 2], "int32"), t([7], "uint64"), t([3, 0], "uint64")
    kvu.check([
        Case("StatelessRandomUniformInt/equal_bounds_empty", "StatelessRandomUniformInt",
             {"shape": t([0], "int32"), "seed": seed, "minval": t(5, "int32"),
              "maxval": t(5, "int32")}, launches=False),
        Case("StatelessRandomUniformInt/int64_equal_bounds_2x0", "StatelessRandomUniformInt",
             {"shape": t([2, 0], "int64"), "seed": seed, "minval": t(-3, "int64"),
              "maxval": t(-3, "int64")}, launches=False),
        Case("StatelessRandomUniformIntV2/equal_bounds_empty", "StatelessRandomUniformIntV2",
             {"shape": t([0, 4], "int32"), "key": key, "counter": counter,
              "alg": t(1, "int32"), "minval": t(9, "int32"), "maxval": t(9, "int32")},
             launches=False),
    ])


@pytest.mark.parametrize("case", ["int64_beyond_32_bits", "full_int64"])
def test_stateless_64_bit_ranges_are_refused_not_clamped(sampling, case):
    cpu, kvu = scenario_result(sampling, "stateless_bad_input")[case]
    assert cpu is None
    assert kvu is not None and kvu[0] == "UnimplementedError"


@pytest.mark.parametrize("case", ["logits_vector", "no_classes", "vector_samples",
                                  "negative_samples"])
def test_categorical_bad_input_fails_like_the_cpu(sampling, case):
    cpu, kvu = scenario_result(sampling, "sampling_bad_input")[case]
    assert cpu is not None and kvu is not None
    assert kvu[0] == cpu[0] == "InvalidArgumentError"
    assert kvu[1] == cpu[1]


_STATELESS_SEQUENCE = """
s = tf.constant([11, 12])
print(json.dumps({
    "uniform": on_kvu(lambda: tf.random.stateless_uniform([40], seed=s)).numpy().tolist(),
    "ints": on_kvu(lambda: tf.raw_ops.StatelessRandomUniformInt(
        shape=[40], seed=s, minval=0, maxval=100000)).numpy().tolist()}))
"""


def test_stateless_draws_are_equal_in_two_processes(plugin, tmp_path):
    a = _run(plugin, _STATELESS_SEQUENCE, tmp_path)
    b = _run(plugin, _STATELESS_SEQUENCE, tmp_path)
    assert a == b
    assert len(set(a["uniform"])) == 40


def _expected_sampling_kernels():
    i32, i64, u32, u64 = _I32, _I64, "DT_UINT32", "DT_UINT64"
    expected = {}
    for op in ("RandomShuffle", "KaveroRandomShuffle"):
        expected[op] = [_kernel(op, [("T", t)]) for t in (_I32, _F, _BF, "DT_INT8")]
    for op in ("Multinomial", "KaveroMultinomial"):
        expected[op] = [_kernel(op, [("T", t), ("output_dtype", o)], ["num_samples"])
                        for o in (_I32, _I64) for t in (_F, _BF)]
    for op, dtypes in (("StatefulUniform", [_F]), ("StatefulStandardNormalV2", [_F]),
                       ("StatefulUniformFullInt", [i32, u32])):
        expected[op] = [_kernel(op, [("dtype", d)], ["resource", "algorithm", "shape"])
                        for d in dtypes]
    expected["StatelessRandomUniform"] = [
        _kernel("StatelessRandomUniform", [("dtype", d), ("T", t), ("Tseed", t)], ["shape"])
        for t in (i32, i64) for d in (_F, _BF)]
    expected["StatelessRandomUniformV2"] = [
        _kernel("StatelessRandomUniformV2", [("Tshape", t), ("dtype", d)], ["shape"])
        for t in (i32, i64) for d in (_F, _BF)]
    for op, dtypes, host in (("StatelessRandomUniformInt", (i32, i64),
                              ["shape", "minval", "maxval"]),
                             ("StatelessRandomUniformFullInt", (i32, i64, u32, u64), ["shape"])):
        expected[op] = [_kernel(op, [("dtype", d), ("T", t), ("Tseed", s)], host)
                        for d in dtypes for t in (i32, i64) for s in (i32, i64)]
    for op, dtypes, host in (("StatelessRandomUniformIntV2", (i32, i64),
                              ["shape", "minval", "maxval", "alg"]),
                             ("StatelessRandomUniformFullIntV2", (i32, i64, u32, u64), ["shape"])):
        expected[op] = [_kernel(op, [("dtype", d), ("Tshape", t)], host)
                        for d in dtypes for t in (i32, i64)]
    return expected


def test_registered_sampling_stateful_and_stateless_kernels_are_the_tables(plugin, tmp_path):
    expected = _expected_sampling_kernels()
    out = run_python(_REGISTRATIONS, plugin, json.dumps(sorted(expected)), cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    for op, kernels in expected.items():
        assert sorted(json.dumps(k, sort_keys=True) for k in got[op]) == sorted(
            json.dumps(k, sort_keys=True) for k in kernels), op
