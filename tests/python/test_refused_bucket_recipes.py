"""Calls that a bucket recipe (a recipe compiled for a range of shapes) cannot serve stay on the
device: tf.functions with a None dimension, soft placement off, each call against TensorFlow's
CPU kernels, with clustering on and off and the CPU runtime fallback allowed (the fallback
guard then requires that nothing was rescued) and off (a failure would raise).

- A depthwise convolution whose filter changes size inside one function: its kernel does not
  follow the filter's window (its pads come from it), so the cluster compiles each shape on the
  device and no launch is refused; a later call with the same shapes compiles nothing. (A bucket
  recipe the stand-in refuses at enqueue, which then compiles the call's own shapes, is the
  launcher's own test.)
- Two functions that differ only in a static filter shape each get bucket recipes of their own,
  and no launch is refused.
- bessel_i0 over 5, 0 and 5 rows: the empty call and the one after it run on the device.
"""
import json
import textwrap

import pytest

from conftest import (COUNTERS_PRELUDE, grouped_scenarios, run_python, runtime_path,
                      scenario_result)

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
_FALLBACK = {"allowed": {}, "off": {"TF_CPU_RUNTIME_FALLBACK": "off"}}

_PRELUDE = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    trace = os.environ["KVUSIM_TRACE"]

    def calls_of(f, argument_lists):
        \"\"\"Per call: the result's device, the largest difference from the CPU (-1 for another
        shape), the device's launches and nodes, the compilations and refused launches the call's
        trace lines show.\"\"\"
        out = []
        for args in argument_lists:
            before, start = device_counters(sys.argv[2]), trace_size()
            with tf.device("/device:KVU:0"):
                got = f(*[tf.constant(a) for a in args])
            got_value = got.numpy()
            after = device_counters(sys.argv[2])
            with open(trace) as t:
                t.seek(start)
                lines = t.read().splitlines()
            with tf.device("/device:CPU:0"):
                want = f(*[tf.constant(a) for a in args]).numpy()
            out.append({
                "shapes": [list(a.shape) for a in args], "device": got.device,
                "error": float(np.max(np.abs(got_value - want), initial=0))
                         if got_value.shape == want.shape else -1.0,
                "launches": after.launches - before.launches,
                "nodes": after.nodes_executed - before.nodes_executed,
                "compiles": sum("api crvGraphCompile ->" in l for l in lines),
                "refused": sum("api crvLaunchExt ->" in l and "-> 0 " not in l for l in lines)})
        return out

    def images(n):
        return (np.arange(n * 8 * 8 * 4, dtype=np.float32).reshape(n, 8, 8, 4) % 7) * .3 - 1.

    def filt(k):
        return (np.arange(k * k * 4, dtype=np.float32).reshape(k, k, 4, 1) % 5) * .2 - .4

    def depthwise(x, w):
        return tf.nn.relu(tf.nn.depthwise_conv2d(x, w, [1, 1, 1, 1], "SAME") + .5)
    """
)

# The two functions come first: a recipe of another cluster of the same graph found in the
# cache would stand in for the one their first calls compile.
_SCENARIOS = {
    "two_filters": """
        calls = []
        for k in (3, 5):
            f = tf.function(depthwise, input_signature=[
                tf.TensorSpec([None, 8, 8, 4]), tf.TensorSpec([k, k, 4, 1])])
            calls += calls_of(f, [(images(n), filt(k)) for n in (3, 5, 4, 6)])
        return calls
    """,
    "changing_filter": """
        f = tf.function(depthwise, input_signature=[
            tf.TensorSpec([None, 8, 8, 4]), tf.TensorSpec([None, None, 4, 1])])
        return calls_of(f, [(images(n), filt(k)) for n, k in
            [(3, 3), (5, 3), (4, 3), (3, 5), (5, 5), (4, 5), (6, 3), (6, 5), (5, 5)]])
    """,
    "bessel_empty": """
        f = tf.function(lambda x: tf.math.bessel_i0(x) * 2. + 1.,
                        input_signature=[tf.TensorSpec([None, 5])])
        return calls_of(f, [(np.linspace(-3, 3, n * 5, dtype=np.float32).reshape(n, 5),)
                            for n in (5, 0, 5)])
    """,
}


@pytest.fixture(scope="module", params=[(c, f) for c in _CLUSTERING for f in _FALLBACK],
                ids=lambda p: f"clustering_{p[0]}-fallback_{p[1]}")
def results(request, plugin, tmp_path_factory):
    clustering, fallback = request.param
    cwd = tmp_path_factory.mktemp("refused")
    env = dict(_CLUSTERING[clustering], **_FALLBACK[fallback], KVUSIM_TRACE=str(cwd / "trace"))
    out = run_python(_PRELUDE + grouped_scenarios(_SCENARIOS), plugin, runtime_path(), env=env,
                     cwd=cwd, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    return clustering, json.loads(out.stdout.strip().splitlines()[-1])


def _assert_on_device_like_the_cpu(calls):
    for call in calls:
        assert call["device"].endswith("device:KVU:0"), call
        assert 0 <= call["error"] < 1e-5, call


def test_a_changing_filter_compiles_each_shape_on_the_device(results):
    _, out = results
    calls = scenario_result(out, "changing_filter")
    _assert_on_device_like_the_cpu(calls)
    for call in calls:
        assert call["launches"] >= 1 and call["nodes"] >= 1, call
    # The range build refuses the changing filter before any recipe exists: nothing is left for
    # the launch to refuse.
    assert all(c["refused"] == 0 for c in calls), calls
    # The repeated call finds its own recipe: it compiles nothing and is refused nothing.
    assert calls[-1]["shapes"] == calls[4]["shapes"]
    assert calls[-1]["compiles"] == 0 and calls[-1]["refused"] == 0, calls[-1]


def test_functions_that_differ_in_a_static_filter_shape_share_no_recipe(results):
    _, out = results
    calls = scenario_result(out, "two_filters")
    _assert_on_device_like_the_cpu(calls)
    for call in calls:
        assert call["launches"] >= 1 and call["refused"] == 0, call


def test_an_empty_bessel_call_and_the_next_run_on_the_device(results):
    _, out = results
    calls = scenario_result(out, "bessel_empty")
    _assert_on_device_like_the_cpu(calls)
    assert [c["shapes"][0][0] for c in calls] == [5, 0, 5]
    assert calls[0]["nodes"] >= 1 and calls[2]["nodes"] >= 1, calls
