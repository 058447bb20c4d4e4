"""Loops and branches built as TensorFlow 1's functional ops over `function.Defun` bodies
("While", "StatelessWhile", "If"), which TensorFlow does not lower into the graph: their bodies
run node by node on KVU through TensorFlow's function runtime, which inserts no copies between
host and device memory on this device. The body's int32 counter and constants arrive in host
memory; each op that takes them in device memory must read device copies, and each int32 result
the body computes on the device must reach the loop's next iteration (and the caller) in host
memory. A host buffer launched as a device tensor failed from the second call of the body's
kernels on ("graph::launch of recipe Less_2int32 failed"); a device buffer handed on as a host
value was read as a pointer when the caller looked at the counter.

Each mode runs a process of its own, inside tf.function, soft device placement off, automatic
clustering on and off; every row (the outputs and a gradient through the op) is compared with the
same function on the CPU, at trip counts 0, 1, an even and an odd one. Evidence that the body ran
on the device: the float output and the gradient are KVU tensors, the stand-in ran the body's
multiplication, and no launch failed there. A body that reads on the host a value it computed
on the device is refused with its own error (the device's handle was read as a host pointer),
whether the reader is a device kernel (a fill's size) or one of TensorFlow's own that runs on
KVU (an If's predicate, the size of a gradient's list).
"""
import json
import re
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    from tensorflow.python.framework import function
    from tensorflow.python.ops import functional_ops, gen_functional_ops
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    COUNTERS, TRACE = sys.argv[2], os.environ["KVUSIM_TRACE"]
    i32, f32 = tf.int32, tf.float32


    @function.Defun(i32, i32, f32)
    def cond(i, n, x):
        return i < n


    @function.Defun(i32, i32, f32)
    def body(i, n, x):
        return i + 1, n, tf.multiply(x, 1.5, name="scale") + tf.cast(i, f32)


    @function.Defun(i32, f32)
    def then_branch(n, x):
        return n * 2, tf.multiply(x, 1.5, name="scale")


    @function.Defun(i32, f32)
    def else_branch(n, x):
        return n - 3, tf.multiply(x, 0.5, name="scale") + 2.0


    def loop(op):
        def f(n, x):
            out = op([tf.constant(0), n, x], cond, body)
            return out[0], out[2]
        return f


    KINDS = {
        "While": loop(lambda v, c, b: functional_ops.While(v, c, b)),
        "StatelessWhile": loop(lambda v, c, b: gen_functional_ops.stateless_while(v, c, b)),
        "If": lambda n, x: functional_ops.If(n > 2, [n, x], then_branch, else_branch),
    }


    def run(device, kind, n, x):
        """The op's int32 and float outputs, and the gradient of a loss of the float one."""
        def f(n, x):
            with tf.GradientTape() as tape:
                tape.watch(x)
                count, value = KINDS[kind](n, x)
                loss = tf.reduce_sum(value * value)
            return count, value, tape.gradient(loss, x)

        with tf.device(device):
            return tf.function(f)(tf.constant(n), tf.constant(x))


    x = np.array([1.0, -2.0, 0.25], np.float32)
    rows = []
    for kind in KINDS:
        for n in (0, 1, 4, 5):
            want = [t.numpy().tolist() for t in run("/device:CPU:0", kind, n, x)]
            start = os.path.getsize(TRACE) if os.path.exists(TRACE) else 0
            row = {"kind": kind, "n": n, "want": want}
            try:
                got = run("/device:KVU:0", kind, n, x)
                row.update(got=[t.numpy().tolist() for t in got],
                           devices=[t.device for t in got[1:]])
            except Exception as e:  # the row reports it; any error fails the row
                row["error"] = "%s: %s" % (type(e).__name__, str(e)[:400])
            with open(TRACE) as t:
                t.seek(start)
                row["ran_scale"] = any(" node " in line and "'scale" in line for line in t)
            rows.append(row)


    @function.Defun(i32, i32, f32)
    def sizing_body(i, n, x):
        # The next counter, computed on the device, sizes a fill: read on the host.
        return i + 1, n, x + tf.reduce_sum(tf.fill(tf.reshape(i + 1, [1]), 0.5))


    @function.Defun(i32, f32)
    def double(i, x):
        return i, x * 2.0


    @function.Defun(i32, f32)
    def halve(i, x):
        return i, x * 0.5


    @function.Defun(i32, i32, f32)
    def branching_body(i, n, x):
        # The branch's predicate is a comparison the device computes: TensorFlow's If reads it
        # on the host.
        _, y = functional_ops.If(i > 1, [i, x], double, halve)
        return i + 1, n, y


    @function.Defun(i32, f32)
    def looping_branch(n, x):
        return n, functional_ops.While([tf.constant(0), n, x], cond, body)[2]


    def gradient_of(f):
        # The gradient of a While inside a branch sizes its accumulators' lists from shapes
        # that the branch's KVU nodes compute.
        def g(n, x):
            with tf.GradientTape() as tape:
                tape.watch(x)
                y = f(n, x)
                loss = tf.reduce_sum(y * y)
            return tape.gradient(loss, x)
        return g


    REFUSALS = {
        "fill sized by the counter":
            lambda n, x: functional_ops.While([tf.constant(0), n, x], cond, sizing_body)[2],
        "If on a predicate computed in the body":
            lambda n, x: functional_ops.While([tf.constant(0), n, x], cond, branching_body)[2],
        "gradient of a While in a branch":
            gradient_of(lambda n, x: functional_ops.If(n > 2, [n, x], looping_branch,
                                                       then_branch)[1]),
    }
    refused = {}
    for name, f in REFUSALS.items():
        try:
            with tf.device("/device:KVU:0"):
                tf.function(f)(tf.constant(3), tf.constant(x))
            refused[name] = None
        except Exception as e:  # the test names the refusal it expects
            refused[name] = [type(e).__name__, str(e)]
    print(json.dumps({"rows": rows, "refused": refused,
                      "failed": device_counters(COUNTERS).failed_items}))
    '''
)


# The refused rows: the reading op and its input.
_REFUSALS = {
    "fill sized by the counter": ("Fill", 0),
    "If on a predicate computed in the body": ("If", 0),
    "gradient of a While in a branch": ("EmptyTensorList", 1),
}


@pytest.mark.parametrize("clustering", [True, False], ids=["clustered", "unclustered"])
def test_functional_loops_run_on_kvu_as_on_cpu(plugin, tmp_path, clustering):
    env = {"KVUSIM_TRACE": str(tmp_path / "trace.txt"), "TF_CPU_RUNTIME_FALLBACK": "off",
           "TF_CPP_MIN_LOG_LEVEL": "0", "TF_DISABLE_VORUDE": None if clustering else "1"}
    done = run_python(_CHILD, plugin, runtime_path(), env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    assert [l for l in done.stderr.splitlines() if "[kvusim] W" in l] == []
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for row in out["rows"]:
        name = "%s n=%d" % (row["kind"], row["n"])
        assert "error" not in row, (name, row["error"])
        assert row["got"][0] == row["want"][0], name
        for got, want in zip(row["got"][1:], row["want"][1:]):  # the value, its gradient
            np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=name)
        assert all(d.endswith("device:KVU:0") for d in row["devices"]), (name, row["devices"])
        # A loop of no iteration runs no body.
        assert row["ran_scale"] == (row["kind"] == "If" or row["n"] > 0), name
    # A body that reads on the host a value it computed on the device is refused, not read
    # through a device handle (which ended the process), whether the reader is a device kernel
    # or one of TensorFlow's own (a branch's predicate, a list's size).
    for name, (op, index) in _REFUSALS.items():
        got = out["refused"][name]
        assert got is not None and got[0] == "UnimplementedError", (name, got)
        assert re.search(r"\b%s node \S+ reads input %d on the host, but it was computed in KVU "
                         r"device memory" % (op, index), got[1]), (name, got)
    assert out["failed"] == 0
