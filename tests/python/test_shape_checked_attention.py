"""Attention layers that check the shapes of their own tensors, as the model hub's TF speech and
text models do in every layer: `tf.debugging.assert_equal(tf.shape(weights), [batch * heads or
batch, heads, q_len, k_len])` on dynamic shapes, in a tf.function over a [None, None] signature.

Automatic control dependencies chain the checks and make the function's output wait for the
last one; each condition compares the Shape of a device tensor with sizes sliced out of the
input's Shape. The conditions were clusters of their own and, since the output's Identity
waited for them, the work split around every check: here nine clusters, each compiled again
for a new (batch, length) pair. Now the conditions are computed on the host from the shape
ops' host values, the waiting Identity forwards outside the clusters, and the function clusters
as it does without its checks: a serving call is one launch of one cluster, a new pair one
compilation, a pair seen before none; the training step's launches and compilations are those
of the same step unchecked. Outputs and gradients equal TensorFlow's CPU kernels (soft
placement off, clustering on and off).

One check is false for lengths above LIMIT only: such a call fails with the InvalidArgumentError
that carries the check's message, as on the CPU, and the next call runs again.
"""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
LIMIT = 6

_BODY = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    counters, calls, gradients = sys.argv[2], json.loads(sys.argv[3]), sys.argv[4] == "grad"
    trace = os.environ["KVUSIM_TRACE"]
    VOCAB, D, H, LIMIT = 17, 8, 2, %d
    rng = np.random.default_rng(11)
    init = {n: (rng.standard_normal(s) * 0.4).astype(np.float32) for n, s in
            [("embed", [VOCAB, D])] + [(p + s, [D, D]) for p in "ab" for s in "qkvo"]}

    def compiles():
        if not os.path.exists(trace):
            return 0
        with open(trace) as t:
            return t.read().count("crvGraphCompile")

    def run(device, checked=True):
        check = tf.debugging.assert_equal if checked else lambda *args, **kwargs: None
        with tf.device(device):
            w = {k: tf.Variable(v) for k, v in init.items()}

        def attend(x, p, capped):
            b, t = tf.shape(x)[0], tf.shape(x)[1]

            def heads(y):
                return tf.transpose(tf.reshape(y, (b, t, H, D // H)), [0, 2, 1, 3])

            q, k, v = (heads(tf.matmul(tf.reshape(x, [-1, D]), w[p + s])) for s in "qkv")
            weights = tf.matmul(q, k, transpose_b=True)
            # The second layer's check expects at most LIMIT keys: false for longer calls only.
            keys = tf.minimum(t, LIMIT) if capped else t
            check(tf.shape(weights), tf.stack([b, H, t, keys]),
                  message=f"{p}: attention weights should be of size")
            context = tf.matmul(tf.nn.softmax(weights), v)
            check(tf.shape(context), [b, H, t, D // H],
                  message=f"{p}: attention output should be of size")
            merged = tf.reshape(tf.transpose(context, [0, 2, 1, 3]), (b, t, D))
            return x + tf.reshape(tf.matmul(tf.reshape(merged, [-1, D]), w[p + "o"]), (b, t, D))

        def forward(ids):
            x = tf.gather(w["embed"], ids)
            return attend(attend(x, "a", False), "b", True)

        spec = [tf.TensorSpec([None, None], tf.int32)]
        if gradients:
            def step(ids):
                with tf.GradientTape() as tape:
                    loss = tf.reduce_sum(tf.square(forward(ids)))
                grads = tape.gradient(loss, list(w.values()))
                return [loss] + [tf.convert_to_tensor(g) for g in grads]
            f = tf.function(step, input_signature=spec)
        else:
            f = tf.function(lambda ids: [forward(ids)], input_signature=spec)
        rows = []
        for batch, length in calls:
            ids = (np.arange(batch * length).reshape(batch, length) * 5 + 2) %% VOCAB
            with tf.device(device):
                launches, compiled = device_counters(counters).launches, compiles()
                try:
                    got = f(tf.constant(ids, tf.int32))
                    row = {"values": [g.numpy().tolist() for g in got],
                           "devices": sorted({g.device for g in got})}
                except tf.errors.OpError as error:
                    row = {"error": type(error).__name__, "message": error.message}
                row["launches"] = device_counters(counters).launches - launches
                row["compiles"] = compiles() - compiled
            rows.append(row)
        return rows

    print(json.dumps({"cpu": run("/device:CPU:0"), "kvu": run("/device:KVU:0"),
                      "unchecked": run("/device:KVU:0", checked=False)}))
    """ % LIMIT
)

# (batch, length): the batch and the length in turn, both, 1 and 0, odd and even, growing,
# shrinking and back; the lengths above LIMIT fail the second layer's check, between calls that
# pass.
_CALLS = [(2, 3), (4, 3), (4, 6), (1, 1), (3, 5), (2, 8), (2, 3), (0, 4), (5, 4), (1, 7), (3, 0),
          (4, 6), (6, 2)]


@pytest.mark.parametrize("gradients", ["serve", "grad"])
@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_shape_checked_attention_is_one_cluster_and_fails_like_the_cpu(plugin, tmp_path,
                                                                       clustering, gradients):
    env = dict(_CLUSTERING[clustering], KVUSIM_TRACE=str(tmp_path / "trace.txt"))
    out = run_python(_BODY, plugin, runtime_path(), json.dumps(_CALLS), gradients, env=env,
                     cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    failures = []
    seen = set()
    for call, want, got, bare in zip(_CALLS, result["cpu"], result["kvu"], result["unchecked"]):
        if call[1] > LIMIT:
            # Refused exactly as on the CPU: the check's error and message, nothing else.
            message = "b: attention weights should be of size"
            for device, row in (("cpu", want), ("kvu", got)):
                if row.get("error") != "InvalidArgumentError" or message not in row["message"]:
                    failures.append((call, device, "refusal", row))
            continue
        if "error" in want or "error" in got:
            failures.append((call, "failed", want.get("message"), got.get("message")))
            continue
        for n, (value, expected) in enumerate(zip(got["values"], want["values"])):
            value, expected = np.array(value), np.array(expected)
            if value.shape != expected.shape or not np.allclose(value, expected, rtol=2e-5,
                                                                atol=2e-5):
                failures.append((call, "output", n, value.tolist(), expected.tolist()))
        if len(got["values"]) != len(want["values"]):
            failures.append((call, "outputs", len(got["values"]), len(want["values"])))
        if got["devices"] != ["/job:localhost/replica:0/task:0/device:KVU:0"]:
            failures.append((call, "devices", got["devices"]))
        empty = 0 in call
        if not empty and got["launches"] < 1:
            failures.append((call, "nothing ran on the device"))
        if clustering == "on":
            # The checks cost no launch and no compilation: the function clusters as it does
            # without them. Serving is one cluster: one launch, one compilation for a new pair,
            # none for one seen before (a gradient over None dimensions takes a few of each).
            if (got["launches"], got["compiles"]) != (bare["launches"], bare["compiles"]):
                failures.append((call, "launches, compiles", got["launches"], got["compiles"],
                                 "unchecked", bare["launches"], bare["compiles"]))
            if gradients == "serve" and not empty and got["launches"] != 1:
                failures.append((call, "launches", got["launches"]))
            if gradients == "serve" and got["compiles"] > (0 if call in seen else 1):
                failures.append((call, "compiles", got["compiles"]))
        seen.add(call)
    assert not failures, failures
