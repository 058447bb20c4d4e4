"""Serving an encoder-decoder over changing (batch, length) pairs: one `tf.function` over [None,
None] encoder ids, mask and decoder ids, with a learned bias per relative position in the
encoder's and the decoder's self-attention and cross-attention of the decoder over the encoder.
Each attention projects the rows of all positions ([batch * length, depth] . kernel, as Keras'
Dense over a 3-D input leaves it once TensorFlow folds its reshapes) and splits them into heads
with a reshape to (batch, -1, heads, depth / heads).

That reshape's -1 is the element count over batch x heads x depth: when the batch and the length
both change between a range's smallest and largest builds, a rule fitted on those two builds
alone took the length from the batch (a [2..8] x [2..32] range gave length 12 for a (4, 16)
call), the range recipe was refused for the call and the call's own shapes were compiled on top
of the range: two compilations for one new pair. With TF_VALIDATE_LINEAR_INFERENCE=1 (every call
checks the inferred shapes against a full rebuild) the wrong shape aborted the process.

Every call's outputs equal a CPU twin's, soft placement off, each call launched on the device,
clustered (each new pair compiles at most one recipe), clustered with the inferred shapes checked
at every call, and op by op (values only: every op compiles per shape there).
"""
import json
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_BODY = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    runtime, calls = sys.argv[2], json.loads(sys.argv[3])
    VOCAB, D, H, BUCKETS = 24, 16, 2, 8
    rng = np.random.default_rng(5)
    init = {name: (rng.standard_normal(shape) * 0.5).astype(np.float32) for name, shape in [
        ("embed", [VOCAB, D]), ("enc_bias", [BUCKETS, H]), ("dec_bias", [BUCKETS, H]),
        ("out", [D, VOCAB])] + [(p + s, [D, D]) for p in "edx" for s in "qkvo"]}

    def run(device):
        with tf.device(device):
            w = {k: tf.Variable(v) for k, v in init.items()}

        def heads(x, name):
            rows = tf.matmul(tf.reshape(x, [-1, D]), w[name])
            return tf.transpose(tf.reshape(rows, (tf.shape(x)[0], -1, H, D // H)), [0, 2, 1, 3])

        def position_bias(table, q_len, k_len):
            relative = tf.range(k_len)[None, :] - tf.range(q_len)[:, None]
            bucket = (tf.minimum(tf.abs(relative), BUCKETS // 2 - 1)
                      + tf.cast(relative > 0, tf.int32) * (BUCKETS // 2))
            return tf.transpose(tf.gather(table, bucket), [2, 0, 1])[None]

        def attend(q_in, kv_in, prefix, bias):
            q, k, v = (heads(x, prefix + s) for x, s in ((q_in, "q"), (kv_in, "k"), (kv_in, "v")))
            context = tf.transpose(tf.matmul(tf.nn.softmax(tf.matmul(q, k, transpose_b=True)
                                                           + bias), v), [0, 2, 1, 3])
            merged = tf.reshape(context, (tf.shape(q_in)[0], -1, D))
            return tf.tensordot(merged, w[prefix + "o"], axes=[[2], [0]])

        @tf.function(input_signature=[tf.TensorSpec([None, None], tf.int32)] * 3)
        def serve(ids, mask, decoder_ids):
            length, dec_len = tf.shape(ids)[1], tf.shape(decoder_ids)[1]
            masked = (1.0 - tf.cast(mask, tf.float32))[:, None, None, :] * -1e9
            enc = tf.gather(w["embed"], ids)
            enc += attend(enc, enc, "e", position_bias(w["enc_bias"], length, length) + masked)
            dec = tf.gather(w["embed"], decoder_ids)
            causal = tf.linalg.band_part(tf.ones([dec_len, dec_len]), -1, 0)
            dec += attend(dec, dec, "d",
                          position_bias(w["dec_bias"], dec_len, dec_len) + (1.0 - causal) * -1e9)
            dec += attend(dec, enc, "x", masked)
            return tf.tensordot(dec, w["out"], axes=[[2], [0]])

        results = []
        with tf.device(device):
            for batch, length, dec_len in calls:
                ids = (np.arange(batch * length).reshape(batch, length) * 7 + 3) % VOCAB
                mask = np.ones((batch, length), np.int32)
                mask[:, max(1, length - length // 3):] = 0
                dec = (np.arange(batch * dec_len).reshape(batch, dec_len) * 5 + 1) % VOCAB
                before = device_counters(runtime).launches if "KVU" in device else 0
                out = serve(tf.constant(ids, tf.int32), tf.constant(mask),
                            tf.constant(dec, tf.int32))
                launches = device_counters(runtime).launches - before if "KVU" in device else 0
                results.append((out.numpy(), out.device, launches))
        return results

    kvu, cpu = run("/device:KVU:0"), run("/device:CPU:0")
    print(json.dumps([{"shape": list(k.shape), "want_shape": list(c.shape), "device": device,
                       "launches": launches,
                       "error": float(np.max(np.abs(k - c), initial=0.0)
                                      / max(1.0, float(np.max(np.abs(c), initial=0.0))))}
                      for (k, device, launches), (c, _, _) in zip(kvu, cpu)]))
    """
)

# (batch, encoder length, decoder length): the batch and both lengths one at a time and together,
# a batch of 1, lengths of 1, odd and even, growing and shrinking, then a batch of 0 after full
# ones (a batch of 0 is consistent with TensorFlow's reshape only where every length is 1: its
# -1 then counts the non-empty dimensions only).
_CALLS = [(2, 9, 1), (2, 16, 3), (4, 16, 4), (1, 5, 1), (8, 32, 8), (3, 21, 5), (8, 64, 2),
          (2, 7, 7), (3, 1, 2), (0, 1, 1)]


def _compilations_per_call(stats):
    """The recipes each call compiled, summed over the function's clusters (each cluster runs
    once per call, so its n-th record is the n-th call's)."""
    per_call = [0] * len(_CALLS)
    for path in sorted(stats.glob("*.json")):
        records = json.loads(path.read_text())
        for n, key in enumerate(sorted(records)):
            per_call[n] += len(records[key].get("compilations", []))
    return per_call


@pytest.mark.parametrize("mode", ["clustered", "validated", "op_by_op"])
def test_serving_new_pairs_compiles_once_and_equals_the_cpu(plugin, tmp_path, mode):
    stats = tmp_path / "stats"
    stats.mkdir()
    env = {"TF_COMPILATION_STATS_PATH": str(stats)}
    if mode == "validated":
        env["TF_VALIDATE_LINEAR_INFERENCE"] = "1"
    if mode == "op_by_op":
        env["TF_DISABLE_VORUDE"] = "1"
    out = run_python(_BODY, plugin, runtime_path(), json.dumps(_CALLS), cwd=tmp_path, timeout=600,
                     env=env)
    assert out.returncode == 0, out.stderr[-4000:]
    rows = json.loads(out.stdout.strip().splitlines()[-1])

    for call, row in zip(_CALLS, rows):
        batch, _, dec_len = call
        assert row["shape"] == row["want_shape"] == [batch, dec_len, 24], (call, row)
        assert row["error"] <= 1e-5, (call, row)
        assert "KVU" in row["device"], (call, row)
        if batch > 0:
            assert row["launches"] > 0, (call, row)

    if mode != "op_by_op":
        per_call = _compilations_per_call(stats)
        assert all(n <= 1 for n in per_call), list(zip(_CALLS, per_call))
        # A pair inside a range compiled before compiles nothing: (8, 32, 8) lies in the range
        # that (4, 16, 4) opened.
        assert per_call[4] == 0, list(zip(_CALLS, per_call))
