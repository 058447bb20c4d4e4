"""Serving a causal language model's `tf.function` over a `[None, None]` ids and mask signature
(a two-block GPT-2 written out in TensorFlow ops, as the model hub's TF GPT-2 builds it): the
position ids are `tf.range(past, past + length)`, each block's causal mask compares `tf.range`s
of its score's query and key lengths shifted by their difference (`i >= j - ns + nd`, the
lengths read as numbers on the device), reshape targets are packed from `tf.shape` slices and
the last position's logits are served.

The lengths a block reads as numbers made every block a cluster of its own (a size that the
device reads cannot also be a reshape target or a Range limit of the same cluster) and made
those sizes values of each cluster's recipe key, so every new (batch, length) pair compiled
every block, even inside the ranges already built. Clustered, a pair inside a range built
before compiles nothing now, and no pair compiles more than one recipe. Outputs equal a CPU
twin's for every pair (a batch of 0 after a full one, lengths 1, odd and even), soft placement
off, the stand-in's trace showing the blocks ran on the device; with auto-clustering off only
the outputs are compared (every op compiles per shape there).
"""
import json
import re
import textwrap

import pytest

from conftest import run_python

_BODY = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1] + "/kavero_device.so")
    sys.path.insert(0, sys.argv[1])
    import kavero_device as kd
    tf.config.set_soft_device_placement(False)
    PAIRS = json.loads(sys.argv[2])
    VOCAB, POSITIONS, D, HEADS, PAST = 40, 80, 8, 2, 3
    rng = np.random.default_rng(5)
    weights0 = {"wte": rng.standard_normal([VOCAB, D]), "wpe": rng.standard_normal([POSITIONS, D])}
    for b in range(2):
        weights0[f"qkv{b}"] = rng.standard_normal([D, 3 * D]) / np.sqrt(D)
        weights0[f"proj{b}"] = rng.standard_normal([D, D]) / np.sqrt(D)
    weights0 = {k: v.astype(np.float32) for k, v in weights0.items()}
    compiled = []
    kd.enable_event_log(sys.argv[3])

    def dispatch(raw):
        event = tf.compat.v1.Event.FromString(raw)
        compiled.extend(v.tag for v in event.summary.value if v.tag == "graph_compilation")

    handle = kd.set_event_dispatcher(dispatch)

    def serve_on(device):
        with tf.device(device):
            w = {k: tf.Variable(v) for k, v in weights0.items()}

        def heads(x, b, n):
            return tf.transpose(tf.reshape(x, [b, n, HEADS, D // HEADS]), [0, 2, 1, 3])

        def block(x, mask_bias, index):
            b, n = tf.shape(x)[0], tf.shape(x)[1]
            qkv = tf.reshape(tf.matmul(tf.reshape(x, [-1, D]), w[f"qkv{index}"]), [b, n, 3 * D])
            q, k, v = (heads(t, b, n) for t in tf.split(qkv, 3, axis=2))
            scores = tf.matmul(q, k, transpose_b=True) / np.sqrt(D // HEADS)
            nd, ns = tf.shape(scores)[2], tf.shape(scores)[3]
            causal = tf.cast(tf.range(nd)[:, None] >= tf.range(ns) - ns + nd, tf.float32)
            causal = tf.reshape(causal, [1, 1, nd, ns])
            scores = scores * causal - 1e4 * (1 - causal) + mask_bias
            context = tf.transpose(tf.matmul(tf.nn.softmax(scores), v), [0, 2, 1, 3])
            out = tf.matmul(tf.reshape(context, [-1, D]), w[f"proj{index}"])
            return x + tf.reshape(out, [b, n, D])

        @tf.function(input_signature=[tf.TensorSpec([None, None], tf.int32)] * 2)
        def serve(ids, mask):
            length = tf.shape(ids)[1]
            positions = tf.range(PAST, length + PAST)[None]
            x = tf.gather(w["wte"], ids) + tf.gather(w["wpe"], positions)
            mask_bias = (1.0 - tf.cast(mask, tf.float32)[:, None, None, :]) * -1e4
            for index in range(2):
                x = block(x, mask_bias, index)
            return tf.matmul(x, w["wte"], transpose_b=True)[:, -1]

        feeds = np.random.default_rng(6)
        outputs, compilations, device_of = [], [], None
        with tf.device(device):
            for batch, length in PAIRS:
                ids = feeds.integers(0, VOCAB, (batch, length)).astype(np.int32)
                mask = np.ones((batch, length), np.int32)
                mask[:, : length // 3] = 0  # left padding
                before = len(compiled)
                out = serve(tf.constant(ids), tf.constant(mask))
                outputs.append(out.numpy())
                compilations.append(len(compiled) - before)
                device_of = out.device
        return outputs, compilations, device_of

    kvu, compilations, device = serve_on("/device:KVU:0")
    cpu, _, _ = serve_on("/device:CPU:0")
    print(json.dumps({
        "compilations": compilations, "device": device,
        "shapes": [list(k.shape) for k in kvu],
        "diffs": [float(np.max(np.abs(k - c))) if k.size else 0.0 for k, c in zip(kvu, cpu)],
        "scale": max(float(np.max(np.abs(c))) for c in cpu if c.size)}))
    """
)

# The first pairs open ranges of batch and length; the pairs marked inside lie in the range the
# third call built (batches 2 to 8, lengths 2 to 32: the default policy doubles the largest
# size seen), so they must compile nothing. Then a batch of 0 after a full one, and lengths of 1.
_PAIRS = [
    ((2, 9), False), ((2, 16), False), ((4, 16), False),
    ((8, 32), True), ((3, 21), True), ((2, 7), True), ((6, 2), True), ((5, 31), True),
    ((0, 16), False), ((4, 16), True), ((1, 1), False), ((3, 1), False), ((2, 1), False),
]
_NODE_RUN = re.compile(r" api node (\S+) '")


@pytest.mark.parametrize("clustered", [True, False], ids=["clustered", "op_by_op"])
def test_new_serving_pairs_inside_a_range_compile_nothing(plugin, tmp_path, clustered):
    trace, events = tmp_path / "trace.txt", tmp_path / "events"
    env = {"KVUSIM_TRACE": str(trace)}
    if not clustered:
        env["TF_DISABLE_VORUDE"] = "1"
    pairs = [pair for pair, _ in _PAIRS]
    out = run_python(_BODY, plugin.parent, json.dumps(pairs), events, cwd=tmp_path,
                     timeout=600, env=env)
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])

    assert "KVU" in result["device"], result["device"]
    assert result["shapes"] == [[batch, 40] for batch, _ in pairs]
    for pair, diff in zip(pairs, result["diffs"]):
        assert diff <= 1e-4 * result["scale"], (pair, diff, result["scale"])
    ran = set(_NODE_RUN.findall(trace.read_text()))
    for kind in ("softmax", "range_", "batch_gemm"):
        assert any(k.startswith(kind) for k in ran), (kind, sorted(ran))

    if clustered:
        compilations = dict(zip(map(tuple, pairs), result["compilations"]))
        assert all(n <= 1 for n in result["compilations"]), compilations
        inside = [pair for pair, is_inside in _PAIRS if is_inside]
        assert [compilations[pair] for pair in inside] == [0] * len(inside), compilations
