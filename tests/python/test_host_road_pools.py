"""Pools on the CPU fallback's host road: clusters the device refuses, run split or whole.

A max pool across depth (ksize and strides [1, 1, 1, 2]) inside a cluster of device ops: the
device refuses the pool ("Depthwise pooling is not implemented"); with the CPU fallback on (the
default) or forced, the cluster runs on the host, split where the device refused, and must give
what TensorFlow's CPU gives for every shape: the pooled values and their shapes exactly, and for
a function that also takes the pool's gradient the CPU's own refusal of it (its MaxPoolGrad does
not pool across depth). The host road once fused such a pool with its gradient into the device's
argmax pair, whose host form handed out tensors of unset rows and columns. With the fallback off
the call fails with the device's refusal.

An average pool's gradient in a piece of a split cluster whose orig_input_shape comes from
another piece, over changing sizes: a range build takes that host list's ends apart from the
gradient's, which once failed four range builds of the piece at its first new size. The piece
now refuses the range at once and compiles each shape, with the CPU's values.
"""
import json
import re
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, REFUSAL_PRELUDE, run_python, runtime_path
from fused_graph_checks import CLUSTERING

SHAPES = [(3, 4, 5, 4), (2, 3, 3, 6), (1, 2, 2, 2), (2, 1, 7, 8), (3, 4, 5, 4)]

_CHILD = COUNTERS_PRELUDE + REFUSAL_PRELUDE + textwrap.dedent(
    r'''
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    SHAPES = json.loads(sys.argv[3])

    def body(x):
        y = tf.nn.relu(x * 2.0 + 1.0)
        p = tf.nn.max_pool(y, ksize=[1, 1, 1, 2], strides=[1, 1, 1, 2], padding="VALID")
        return tf.sin(p) * 3.0

    def forward(x):
        return [body(x)]

    def with_gradient(x):
        with tf.GradientTape() as tape:
            tape.watch(x)
            z = body(x)
            loss = tf.reduce_sum(z * z)
        return [z, tape.gradient(loss, x)]

    out = {}
    for name, fn in (("forward", forward), ("gradient", with_gradient)):
        sig = [tf.TensorSpec([None, None, None, None])]
        kvu_f, cpu_f = (tf.function(fn, input_signature=sig) for _ in range(2))
        calls = []
        for k, shape in enumerate(SHAPES):
            x = tf.constant(np.random.default_rng(k).uniform(-2, 2, shape).astype(np.float32))
            before = device_counters(sys.argv[2]).launches
            got = []
            with tf.device("/device:KVU:0"):
                kvu_error = refusal(lambda: got.extend((t.device, t.numpy()) for t in kvu_f(x)))
            launches = device_counters(sys.argv[2]).launches - before
            want = []
            with tf.device("/device:CPU:0"):
                cpu_error = refusal(lambda: want.extend(t.numpy() for t in cpu_f(x)))
            calls.append({
                "shape": shape, "launches": launches,
                "kvu_error": kvu_error and [kvu_error[0], kvu_error[1][:2000]],
                "cpu_error": cpu_error and [cpu_error[0], cpu_error[1][:2000]],
                "devices": [d for d, _ in got],
                "shapes": [list(g.shape) for _, g in got],
                "want_shapes": [list(w.shape) for w in want],
                "equal": [bool(g.shape == w.shape and np.array_equal(g, w))
                          for (_, g), w in zip(got, want)]})
        out[name] = calls
    print(json.dumps(out))
    '''
)


def _run(plugin, tmp_path, fallback):
    log = tmp_path / "fallback.log"
    env = dict(CLUSTERING[0], TF_CPU_RUNTIME_FALLBACK=fallback, TF_KVU_FALLBACK_LOG=str(log))
    done = run_python(_CHILD, plugin, runtime_path(), json.dumps(SHAPES), env=env, cwd=tmp_path,
                      timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), \
        (log.read_text() if log.exists() else "")


def _refusal(error):
    """The kind of a refusal and the lines of its message that say why (not where)."""
    return error and [error[0], [line for line in error[1].splitlines()
                                 if "is not yet supported" in line]]


# The CPU's refusal of the gradient.
_CPU_GRAD_REFUSAL = ["UnimplementedError",
                     ["MaxPoolingGrad is not yet supported on the depth dimension."]]


@pytest.mark.parametrize("fallback", [
    pytest.param("allow", marks=pytest.mark.expects_cpu_fallback(
        reason="the device refuses the depth pool; the host road under test runs the cluster")),
    "force"])
def test_the_host_road_gives_the_cpus_depth_pool_and_its_gradients_refusal(plugin, tmp_path,
                                                                           fallback):
    out, log = _run(plugin, tmp_path, fallback)
    for call in out["forward"]:
        assert call["kvu_error"] is None and call["cpu_error"] is None, call
        n, h, w, c = call["shape"]
        assert call["shapes"] == call["want_shapes"] == [[n, h, w, c // 2]], call
        assert call["equal"] == [True], call
        assert call["devices"] == ["/job:localhost/replica:0/task:0/device:KVU:0"], call
    for call in out["gradient"]:
        # The CPU cannot take this gradient; the host road refuses it just as the CPU does and
        # hands out nothing else.
        assert _refusal(call["cpu_error"]) == _CPU_GRAD_REFUSAL, call
        assert _refusal(call["kvu_error"]) == _CPU_GRAD_REFUSAL, call
    if fallback == "force":
        assert all(c["launches"] == 0 for c in out["forward"] + out["gradient"]), out
        return
    # The log names each refused cluster and the shapes it was called with; every shape is one
    # that the call's tensors really have, never a host tensor of unset dimensions.
    assert re.search(r"delegated cluster=kavero_cluster_\S+ .*shapes=\[3,4,5,4\]", log), log
    assert "Depthwise pooling is not implemented" in log, log
    real = {str(list(s)).replace(" ", "") for n, h, w, c in SHAPES
            for s in ((n, h, w, c), (n, h, w, c // 2))}
    for line in log.splitlines():
        shapes = re.search(r" shapes=(\S*?):? ", line + " ")
        assert shapes, line
        assert set(re.findall(r"\[[^\]]*\]", shapes.group(1))) <= real, line
    # A refusal is logged once per cluster and shapes, naming the op the device refused; the
    # parts a split tries after it add no line of their own.
    failed = [re.fullmatch(r"\d+ launch-failed cluster=(\S+) id=\d+ depth=(\d+) shapes=(\S+) "
                           r"op=(\w+): UNIMPLEMENTED: Failed to add node \S+ to Corvane graph\. "
                           r".*Depthwise pooling is not implemented.*", line)
              for line in log.splitlines() if " launch-failed " in line]
    assert failed and all(failed), log
    assert all(m.group(4) in ("MaxPool", "MaxPoolGrad") for m in failed), log
    keys = [(m.group(1), m.group(3)) for m in failed]
    assert len(keys) == len(set(keys)), log
    # The forward cluster is refused at its first call, at depth 0, and runs on the host after.
    firsts = {}
    for m in failed:
        firsts.setdefault(m.group(1), m.groups()[1:])
    assert sorted(firsts.values()) == [("0", "[3,4,5,4]", "MaxPool")] * 2, log
    assert len([m for m in failed if m.group(4) == "MaxPool"]) == 2, log


def test_with_the_fallback_off_the_depth_pool_is_the_devices_refusal(plugin, tmp_path):
    out, log = _run(plugin, tmp_path, "off")
    for call in out["forward"] + out["gradient"]:
        kind, message = call["kvu_error"]
        assert kind == "UnimplementedError", call
        assert "Failed to add node MaxPool2d to Corvane graph. Nested error is: Depthwise " \
               "pooling is not implemented" in message, call
        # The error names the op refused and the shapes the call gave.
        assert re.search(r"Cluster kavero_cluster_\S+ op=MaxPool input shapes %s failed on KVU "
                         r"and the CPU fallback is off: Failed to add node MaxPool2d "
                         % re.escape(str(list(call["shape"])).replace(" ", "")), message), call
    assert log == ""


# ---- an average pool's gradient in a piece of a split cluster ---------------------------------
# The gradient of nested repeats holds a rank-10 Reshape, which the device refuses once the
# high-rank placement is off; the fallback splits the cluster, and the pooled gradient's piece
# gets the pool input's Shape from another piece, in host memory.
_AVG_SPLIT = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    from row_watch import size_of, trace_failures
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)

    def f(x):
        with tf.GradientTape() as tape:
            tape.watch(x)
            r = tf.repeat(tf.repeat(x, 2, axis=1), 2, axis=2)
            q = tf.nn.avg_pool2d(tf.sin(r) * 2.0, 2, 1, "VALID")
            loss = tf.reduce_sum(tf.sin(q))
        return q, tape.gradient(loss, x)

    sig = [tf.TensorSpec([None, None, None, 2])]
    kvu_f, cpu_f = (tf.function(f, input_signature=sig) for _ in range(2))
    rng = np.random.default_rng(7)
    trace = os.environ["KVUSIM_TRACE"]
    calls = []
    for n in json.loads(sys.argv[3]):
        x = tf.constant(rng.uniform(-1, 1, (2, n, n + 1, 2)).astype(np.float32))
        start, before = size_of(trace), device_counters(sys.argv[2]).launches
        with tf.device("/device:KVU:0"):
            got = [(t.device, t.numpy()) for t in kvu_f(x)]
        call = {"n": n, "launches": device_counters(sys.argv[2]).launches - before,
                "devices": [d for d, _ in got]}
        call.update(trace_failures(trace, start))
        with tf.device("/device:CPU:0"):
            want = [t.numpy() for t in cpu_f(x)]
        call["shapes_equal"] = [g.shape == w.shape for (_, g), w in zip(got, want)]
        call["close"] = [bool(np.allclose(g, w, rtol=2e-5, atol=2e-5))
                         for (_, g), w in zip(got, want)]
        calls.append(call)
    print(json.dumps(calls))
    '''
)

_RANGE_BUILD = re.compile(r"Compilation failed for (\S+) .* with message: (.*)")


@pytest.mark.expects_cpu_fallback(reason="a rank-10 Reshape left on the device is refused: the "
                                         "host road splits the cluster under test")
def test_a_split_pieces_average_pool_gradient_refuses_its_range_at_once(plugin, tmp_path):
    log = tmp_path / "fallback.log"
    env = dict(CLUSTERING[0], TF_CPU_RUNTIME_FALLBACK="allow", TF_KVU_FALLBACK_LOG=str(log),
               TF_ENABLE_GRAPH_TIME_HIGH_RANK_REWRITES="false", KVUSIM_TRACE=str(tmp_path / "t"),
               TF_CPP_MIN_LOG_LEVEL="0", TF_CPP_VMODULE="dynamic_cluster_compiler=3")
    sizes = [3, 4, 5, 7, 6, 9, 4]
    done = run_python(_AVG_SPLIT, plugin, runtime_path(), json.dumps(sizes), env=env,
                      cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    calls = json.loads(done.stdout.strip().splitlines()[-1])
    assert [c["n"] for c in calls] == sizes
    for call in calls:
        assert call["shapes_equal"] == [True, True] and call["close"] == [True, True], call
        assert call["devices"] == ["/job:localhost/replica:0/task:0/device:KVU:0"] * 2, call
        assert call["launches"] > 0, call
        assert call["failed_compiles"] == 0 and call["refused_launches"] == 0, call
    # The piece's range builds that reach the pooled gradient: at most one refusal per cluster,
    # marked as one (the piece is then compiled for each shape), never a build failed on the
    # gradient's shape. Where the pool input's Shape is computed in the piece's own range recipe
    # (shape code joins the cluster that reads it), no range is refused at all.
    pooled = [m.groups() for m in map(_RANGE_BUILD.search, done.stderr.splitlines())
              if m and "AvgPoolGrad" in m.group(2)]
    assert all("does not follow its orig_input_shape" in why for _, why in pooled), pooled
    assert len(pooled) == len({cluster for cluster, _ in pooled}), pooled
