"""Bincount and DenseBincount on KVU against TensorFlow's CPU kernels (kvu_tester.py): counts
and weight sums, int32 and float32, rows of a matrix counted apart, binary output, sizes of
zero and empty inputs, TensorFlow's refusals, and the dynamic node forms in a recipe compiled
for many lengths. Values stay non-negative: the device drops a
negative value (and counts it out of range) where the CPU refuses the whole op.
"""
import json
import textwrap

from conftest import COUNTERS_PRELUDE, run_python, runtime_path
from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)
from test_dynamic_shapes import _steps

# Values at and above the size are ignored on both devices.
_VALUES = [3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 0]
_WEIGHTS = [0.5, 2.0, 1.25, -3.0, 4.0, 100.0, 0.75, 8.0, -1.5, 2.5, 6.0, 1.0]


def _i(values, shape=None):
    return t(values, "int32", shape)


def _bincount_cases():
    cases = []
    for wtype in ("float32", "int32"):
        weights = [int(w * 4) for w in _WEIGHTS] if wtype == "int32" else _WEIGHTS
        for size in (7, 1):
            cases.append(Case(f"Bincount/{wtype}/weighted/size{size}", "Bincount",
                              {"arr": _i(_VALUES), "size": _i(size),
                               "weights": t(weights, wtype)}))
            # Weights of shape [0] stand for none: plain counts in the weights' type.
            cases.append(Case(f"Bincount/{wtype}/counts/size{size}", "Bincount",
                              {"arr": _i(_VALUES), "size": _i(size), "weights": t([], wtype)}))
        cases.append(Case(f"Bincount/{wtype}/matrix_values", "Bincount",
                          {"arr": _i(_VALUES, [3, 4]), "size": _i(10),
                           "weights": t(weights, wtype, [3, 4])}))
    cases += [
        Case("Bincount/size0", "Bincount",
             {"arr": _i(_VALUES), "size": _i(0), "weights": t([])}, launches=False),
        # No values: zero counts of the given size.
        Case("Bincount/no_values", "Bincount", {"arr": _i([]), "size": _i(5), "weights": t([])}),
        Case("Bincount/no_values_size0", "Bincount",
             {"arr": _i([]), "size": _i(0), "weights": t([])}, launches=False),
        Case("Bincount/bad/negative_size", "Bincount",
             {"arr": _i(_VALUES), "size": _i(-1), "weights": t([])},
             expect_error=Raises("InvalidArgumentError", "size (-1) must be non-negative")),
    ]
    return cases


def test_bincount_counts_and_sums_weights_like_the_cpu(kvu):
    kvu.check(_bincount_cases())


def _dense_cases():
    cases = []
    rows = {"vector": (_VALUES, None), "one_row": (_VALUES, [1, 12]),
            "three_rows": (_VALUES, [3, 4])}
    for wtype in ("float32", "int32"):
        weights = [int(w * 4) for w in _WEIGHTS] if wtype == "int32" else _WEIGHTS
        for name, (values, shape) in rows.items():
            for binary in (False, True):
                for weighted in (False, True):
                    w = t(weights, wtype, shape) if weighted else t([], wtype)
                    cases.append(Case(f"DenseBincount/{wtype}/{name}/b{int(binary)}w{int(weighted)}",
                                      "DenseBincount",
                                      {"input": _i(values, shape), "size": _i(6), "weights": w},
                                      {"binary_output": binary}))
    cases += [
        Case("DenseBincount/size0_rows", "DenseBincount",
             {"input": _i(_VALUES, [3, 4]), "size": _i(0), "weights": t([])},
             {"binary_output": False}, launches=False),
        Case("DenseBincount/no_rows_values", "DenseBincount",
             {"input": _i([], [2, 0]), "size": _i(3), "weights": t([])},
             {"binary_output": True}),
        Case("DenseBincount/bad/rank3", "DenseBincount",
             {"input": _i(_VALUES, [2, 3, 2]), "size": _i(6), "weights": t([])},
             {"binary_output": False},
             expect_error=Raises(
                 "InvalidArgumentError", "Shape must be at most rank 2 but is rank 3")),
        Case("DenseBincount/bad/size_not_scalar", "DenseBincount",
             {"input": _i(_VALUES), "size": _i([6]), "weights": t([])}, {"binary_output": False},
             expect_error=Raises("InvalidArgumentError", "Shape must be rank 0 but is rank 1")),
        Case("DenseBincount/bad/negative_size", "DenseBincount",
             {"input": _i(_VALUES), "size": _i(-2), "weights": t([])}, {"binary_output": False},
             expect_error=Raises("InvalidArgumentError", "size (-2) must be non-negative")),
    ]
    return cases


def test_dense_bincount_rows_weights_and_binary_output_equal_cpu(kvu):
    kvu.check(_dense_cases())


_DYNAMIC_BODY = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(3)

    @tf.function(input_signature=[tf.TensorSpec([None], tf.int32),
                                  tf.TensorSpec([None], tf.float32)])
    def f(x, w):
        counts = tf.raw_ops.Bincount(arr=x + 0, size=6, weights=tf.constant([], tf.float32))
        sums = tf.raw_ops.Bincount(arr=x + 0, size=6, weights=w * 2.0)
        binary = tf.raw_ops.DenseBincount(input=x + 0, size=6, weights=w, binary_output=True)
        return counts + 1.0, sums, binary

    calls = []
    for n in [int(s) for s in sys.argv[3].split(",")]:
        x = rng.integers(0, 8, n).astype(np.int32)
        w = rng.integers(-4, 5, n).astype(np.float32)
        before = device_counters(sys.argv[2]).launches
        with tf.device("/device:KVU:0"):
            got = [t.numpy() for t in f(tf.constant(x), tf.constant(w))]
        launches = device_counters(sys.argv[2]).launches - before
        with tf.device("/device:CPU:0"):
            want = [t.numpy() for t in f(tf.constant(x), tf.constant(w))]
        calls.append({"n": n, "launches": launches,
                      "equal": all(np.array_equal(g, v) for g, v in zip(got, want))})
    print(json.dumps(calls))
    """
)


def test_bincount_in_a_dynamic_recipe_equals_cpu_for_every_length(plugin, tmp_path):
    sizes = [13, 4, 29, 7, 40, 2, 18, 33, 9, 25]
    stats = tmp_path / "stats"
    out = run_python(COUNTERS_PRELUDE + _DYNAMIC_BODY, plugin, runtime_path(),
                     ",".join(map(str, sizes)), env={"TF_COMPILATION_STATS_PATH": str(stats)},
                     cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    calls = json.loads(out.stdout.strip().splitlines()[-1])
    assert len(calls) == len(sizes)
    for call in calls:
        assert call["equal"] and call["launches"] >= 1, calls
    dynamic = [c for s in _steps(stats) for c in s.get("compilations", [])
               if c["scope"] == "dynamic_max"]
    assert dynamic and all(c["result"] == "OK" for c in dynamic), dynamic
