"""Ops that read the output of a launch that failed on the stream never run on what it left.

A tf.function step with clustering off (each op its own launch) and the CPU fallback off: a
product of the weights, tanh of it, a second product and an update of the weights, once per
call or three times in a loop. The n-th product of a call fails on the stream (KVUSIM_FAIL_LAUNCH
"@async"). TensorFlow's executor runs the ops of a step on several threads, so the failure, its
filing and the recovery of the streams that the next launch makes meet the readers' launches in
every order; each n is called several times. What each call must give:

- a call in which a product failed raises (never returns as if it had run), and the weights then
  hold their value after a whole number of updates, as NumPy computes them: an update computed
  from the failed product's unwritten output is a lost value;
- a call in which no product failed returns NumPy's result, and the updates ran on the device.

Before the device looked again at a launch's inputs once no recovery could come before it, a
reader whose look came before the failure was filed ran after the recovery on unwritten memory:
some calls returned success with wrong weights.
"""
import json
import textwrap

import numpy as np

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import ctypes, json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    runtime = ctypes.CDLL(sys.argv[2])

    def fault(spec):
        assert runtime.kvusim_set_fault(b"launch", spec.encode()) == 0

    rng = np.random.default_rng(0)
    x0 = rng.standard_normal((8, 6)).astype(np.float32)
    w0 = rng.standard_normal((6, 3)).astype(np.float32)
    with tf.device("/device:KVU:0"):
        w = tf.Variable(w0)

        def update(x):
            y = tf.matmul(x, w)
            return w.assign_sub(0.01 * tf.matmul(x, tf.tanh(y), transpose_a=True))

        @tf.function
        def once(x):
            update(x)
            return tf.reduce_sum(w)

        @tf.function
        def loop(x, n):
            def body(i):
                with tf.control_dependencies([update(x)]):
                    return i + 1
            tf.while_loop(lambda i: i < n, body, [tf.constant(0)])
            return tf.reduce_sum(w)

    CALLS = {"once": (lambda x: once(x), 1), "loop": (lambda x: loop(x, tf.constant(3)), 3)}
    x = tf.constant(x0)
    rows = []
    # n changes from one call to the next: the stand-in counts the matches of a setting anew
    # only when it differs from the last one counted.
    for attempt in range(8):
        for name, (call, updates) in CALLS.items():
            for n in range(1, 2 * updates + 2):  # the last one: no product fails
                w.assign(w0)
                with tf.device("/device:KVU:0"):
                    call(x)  # traced and warm
                w.assign(w0)
                before = device_counters(sys.argv[2])
                fault("recipe:MatMul*#%d@async" % n)
                row = {"call": name, "n": n, "attempt": attempt, "error": None}
                try:
                    with tf.device("/device:KVU:0"):
                        out = call(x)
                    row["device"] = out.device
                except tf.errors.OpError as e:  # the row reports it
                    row["error"] = [type(e).__name__, e.message.splitlines()[0][:300]]
                fault("")
                now = device_counters(sys.argv[2])
                row["launches"] = now.launches - before.launches
                row["failed_items"] = now.failed_items - before.failed_items
                row["w"] = w.numpy().tolist()
                rows.append(row)
    print(json.dumps({"rows": rows, "x": x0.tolist(), "w0": w0.tolist()}))
    '''
)


def test_no_op_reads_what_a_failed_launch_left(plugin, tmp_path):
    env = {"TF_DISABLE_VORUDE": "1", "TF_CPU_RUNTIME_FALLBACK": "off"}
    done = run_python(_CHILD, plugin, runtime_path(), env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    x = np.array(out["x"], np.float32)
    after = [np.array(out["w0"], np.float32)]
    for _ in range(3):
        after.append(after[-1] - 0.01 * x.T @ np.tanh(x @ after[-1]))
    bad = []
    for row in out["rows"]:
        products = 2 * {"once": 1, "loop": 3}[row["call"]]
        w = np.array(row["w"], np.float32)
        held = [k for k, v in enumerate(after) if np.allclose(w, v, rtol=1e-5, atol=1e-5)]
        if row["n"] <= products:
            if row["failed_items"] <= 0:
                bad.append((row, "the product meant to fail did not"))
            elif row["error"] is None or row["error"][0] != "InternalError":
                bad.append((row, "a failed product did not fail the call"))
            elif not held:
                bad.append((row, "the weights hold no value of a whole number of updates"))
        elif row["error"] is not None or held != [products // 2] or row["launches"] <= 0 \
                or not row["device"].endswith("KVU:0"):
            bad.append((row, "the call without a fault is not NumPy's on the device"))
    assert not bad, json.dumps(bad[:5], indent=1)
