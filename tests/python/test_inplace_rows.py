"""InplaceUpdate, InplaceAdd and InplaceSub on KVU against TensorFlow's CPU kernels, and the
dense CTC loss whose loop body calls them: a loop body runs where its loop runs, so without KVU
kernels for them `tf.nn.ctc_loss` failed on KVU with "No registered 'InplaceUpdate' OpKernel for
'KVU' devices" whatever the fallbacks. Soft placement off, inside `tf.function` with
auto-clustering on and off; the stand-in's trace shows the rows written on the device. Row
numbers are taken modulo the row count (5 of 4 rows is row 1, -1 the last), as on the CPU.
"""
import json
import re
import textwrap

import pytest

from conftest import DEVICE_REFUSALS_PRELUDE, assert_refused_as_on_the_cpu, run_python

_BODY = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    OPS = {"update": tf.raw_ops.InplaceUpdate, "add": tf.raw_ops.InplaceAdd,
           "sub": tf.raw_ops.InplaceSub}
    # (name, op, x shape, rows, dtype); integer values, so sums of repeated rows are exact.
    CASES = [
        ("rows", "update", [5, 3], [0, 3], "float32"),
        ("wrapped", "update", [4, 2, 3], [5, -1], "float32"),
        ("later_wins", "update", [4, 3], [1, 2, 1], "int32"),
        ("repeated_add", "add", [4, 3], [1, 1, 3], "float32"),
        ("add_bf16", "add", [3, 4], [2, -3], "bfloat16"),
        ("sub_wrapped", "sub", [6], [7, 0, -6], "int32"),
        ("no_rows", "add", [3, 2], [], "float32"),
    ]
    rng = np.random.default_rng(7)
    results = {}
    for name, op, shape, rows, dtype in CASES:
        x0 = rng.integers(-8, 8, shape).astype(np.float32)
        v0 = rng.integers(-8, 8, [len(rows)] + shape[1:]).astype(np.float32)
        out = {}
        for device in ("/device:KVU:0", "/device:CPU:0"):
            with tf.device(device):
                # Fresh inputs per device: the CPU kernels write into x.
                x, v = tf.cast(x0, dtype), tf.cast(v0, dtype)
                f = tf.function(lambda x, i, v: OPS[op](x=x, i=i, v=v))
                y = f(x, tf.constant(rows, tf.int32), v)
                out[device] = (tf.cast(y, tf.float32).numpy(), y.device)
        (k, where), (c, _) = out["/device:KVU:0"], out["/device:CPU:0"]
        results[name] = {"equal": bool(np.array_equal(k, c)), "device": where}

    # The dense CTC loss and its gradient (a scan over the frames in a functional loop).
    logits0 = rng.standard_normal((2, 12, 6)).astype(np.float32)
    labels = tf.constant(rng.integers(1, 6, (2, 4)).astype(np.int32))

    def ctc(device):
        with tf.device(device):
            w = tf.Variable(logits0)

            @tf.function
            def step():
                with tf.GradientTape() as tape:
                    loss = tf.reduce_mean(tf.nn.ctc_loss(
                        labels, w, tf.fill([2], 4), tf.fill([2], 12), logits_time_major=False,
                        blank_index=0))
                return loss, tape.gradient(loss, w)
            loss, grad = step()
            return float(loss), grad.numpy(), loss.device

    (kl, kg, where), (cl, cg, _) = ctc("/device:KVU:0"), ctc("/device:CPU:0")
    results["ctc_loss"] = {"equal": abs(kl - cl) <= 1e-5 * abs(cl) and
                           float(np.max(np.abs(kg - cg))) <= 1e-5 * float(np.max(np.abs(cg))),
                           "device": where}
    print(json.dumps(results))
    """
)

_ROWS = re.compile(r"node (\w+) '(?:[^']*/)?(Inplace(?:Update|Add|Sub))'")


@pytest.mark.parametrize("clustered", [True, False], ids=["clustered", "op_by_op"])
def test_rows_written_as_on_the_cpu(plugin, tmp_path, clustered):
    trace = tmp_path / "trace.txt"
    env = {"KVUSIM_TRACE": str(trace), "TF_CPU_RUNTIME_FALLBACK": "off"}
    if not clustered:
        env["TF_DISABLE_VORUDE"] = "1"
    out = run_python(_BODY, plugin, cwd=tmp_path, timeout=600, env=env)
    assert out.returncode == 0, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    for name, r in results.items():
        assert r["equal"], name
        assert r["device"].endswith("KVU:0"), (name, r["device"])
    ran = {op for kernel, op in _ROWS.findall(trace.read_text())
           if kernel.startswith("scatter_nd_update_fwd") or kernel.startswith("scatter_nd_fwd")}
    assert ran == {"InplaceUpdate", "InplaceAdd", "InplaceSub"}, ran


_REFUSALS = textwrap.dedent(
    """
    import json, sys
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    """
) + DEVICE_REFUSALS_PRELUDE + textwrap.dedent(
    """
    def update(rows, v):
        return lambda: tf.raw_ops.InplaceUpdate(x=tf.reshape(tf.range(12.0), [4, 3]),
                                                i=tf.constant(rows), v=tf.ones(v))
    print(json.dumps(refusals_on_kvu_and_cpu({
        "rows_not_a_vector": update([[1]], [1, 3]),
        "row_shape": update([1], [1, 2]),
        "rank": update([1], [3]),
        "row_count": update([1, 2], [1, 3]),
    })))
    """
)


def test_bad_rows_are_refused_as_on_the_cpu(plugin, tmp_path):
    assert_refused_as_on_the_cpu(_REFUSALS, plugin, tmp_path,
                                 ["rows_not_a_vector", "row_shape", "rank", "row_count"])
