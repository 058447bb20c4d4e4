"""A range recipe whose compilation the device refuses: tf.functions with a None dimension, soft
placement off, the CPU runtime fallback off (so a refusal is the call's error), clustering on and
off. The first call compiles; the stand-in then refuses every compilation (KVUSIM_FAIL_COMPILE)
while a call with a new number of rows needs a new range: that call fails with the device's
refusal, and once the refusal is lifted the same call compiles again (nothing of the refused
recipe is kept) and computes what TensorFlow's CPU kernels compute, on the device.
"""
import json
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, grouped_scenarios, run_python, runtime_path, scenario_result

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
# The refusal each mode reports: the cluster's recipe, or the one op's (crvStatus 8: the
# compilation failed); a tuple names texts of which one must appear. Without clustering the tanh
# and the slice of column 0 both start the graph, and TensorFlow's two inter-op threads may
# compile either first.
_REFUSAL = {
    "on": ("InternalError", "Unable to compile recipe for function_def kavero_cluster_",
           "failed with crvStatus 8"),
    "off": ("FailedPreconditionError",
            ("graph::compile of graph Tanh_1float", "graph::compile of graph StridedSlice_1float"),
            "failed with crvStatus 8"),
}

_PRELUDE = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    trace = os.environ["KVUSIM_TRACE"]

    def call(f, x):
        \"\"\"The call's result or error, the largest difference from the CPU, the device's
        launches and the compilations its trace lines show.\"\"\"
        before, start = device_counters(sys.argv[2]), trace_size()
        out = {"error": None}
        try:
            with tf.device("/device:KVU:0"):
                got = f(tf.constant(x))
            value = got.numpy()
            out["device"] = got.device
            with tf.device("/device:CPU:0"):
                want = f(tf.constant(x)).numpy()
            out["diff"] = float(np.max(np.abs(value - want)))
        except tf.errors.OpError as e:
            out["error"] = [type(e).__name__, e.message]
        after = device_counters(sys.argv[2])
        with open(trace) as t:
            t.seek(start)
            lines = t.read().splitlines()
        out["launches"] = after.launches - before.launches
        out["compiles"] = sum("api crvGraphCompile ->" in l for l in lines)
        return out

    def rows(n):
        return (np.arange(n * 6, dtype=np.float32).reshape(n, 6) % 5) * .4 - 1.
    """
)

_SCENARIOS = {
    "refused_range": """
        f = tf.function(lambda x: tf.reduce_sum(tf.tanh(x) * 2. + 1., axis=1) * x[:, 0],
                        input_signature=[tf.TensorSpec([None, 6])])
        calls = [call(f, rows(8))]
        os.environ["KVUSIM_FAIL_COMPILE"] = "*"
        calls.append(call(f, rows(1)))
        os.environ.pop("KVUSIM_FAIL_COMPILE")
        calls.append(call(f, rows(1)))
        calls.append(call(f, rows(8)))
        return calls
    """,
}


@pytest.fixture(scope="module", params=sorted(_CLUSTERING), ids=lambda c: f"clustering_{c}")
def calls(request, plugin, tmp_path_factory):
    cwd = tmp_path_factory.mktemp("range_refused")
    env = dict(_CLUSTERING[request.param], TF_CPU_RUNTIME_FALLBACK="off",
               KVUSIM_TRACE=str(cwd / "trace"))
    out = run_python(_PRELUDE + grouped_scenarios(_SCENARIOS), plugin, runtime_path(), env=env,
                     cwd=cwd, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    return request.param, scenario_result(json.loads(out.stdout.strip().splitlines()[-1]),
                                          "refused_range")


def _on_device_like_the_cpu(call):
    assert call["error"] is None, call
    assert call["device"].endswith("device:KVU:0"), call
    assert call["diff"] < 1e-5, call
    assert call["launches"] >= 1, call


def test_a_refused_range_compilation_fails_its_call(calls):
    clustering, calls = calls
    first, refused = calls[0], calls[1]
    _on_device_like_the_cpu(first)
    assert first["compiles"] >= 1, first
    error_class, *texts = _REFUSAL[clustering]
    assert refused["error"] is not None and refused["error"][0] == error_class, refused
    for text in texts:
        alternatives = text if isinstance(text, tuple) else (text,)
        assert any(t in refused["error"][1] for t in alternatives), refused
    assert refused["launches"] == 0, refused


def test_the_call_after_a_refusal_compiles_again_and_computes_on_the_device(calls):
    _, calls = calls
    again, old_shape = calls[2], calls[3]
    _on_device_like_the_cpu(again)
    assert again["compiles"] >= 1, again
    _on_device_like_the_cpu(old_shape)
