"""A small BERT-like encoder in one tf.function over [None, None] int32 token ids and mask (the
form of a serving signature), called with batch and length changing in turn, together, at 1,
odd and even, growing, shrinking and back: the logits equal TensorFlow's CPU kernels, soft
placement off, and the whole call stays one cluster: the reshape targets (bs, -1, heads, dim),
the mask shape [bs, 1, 1, k] and the products of the dense layers' tensordot, all worked out
with tf.shape from tensors of the cluster, are evaluated with the range recipe that follows
their sizes, so a call takes one launch and a new padded shape compiles at most one recipe
(none when a range compiled before holds it).

Beside it, small functions whose reshape targets and range limits come from the shape of
another input, from arithmetic that is not monotone in the sizes, or whose shape values are a
slice begin or a one-hot depth rather than dimensions: a cluster that kept a shape value of its
compilation would give a wrong shape or wrong values there.

Each case runs a fresh interpreter: the clustering switch and the trace belong to the process.
"""
import json
import re
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
# (batch, length): length changes, batch changes, both at 1, both, growing, back, odd, even,
# shrinking and back.
_SHAPES = [(2, 5), (2, 8), (3, 8), (1, 1), (4, 7), (4, 16), (2, 5), (3, 9), (6, 12), (1, 3),
           (2, 5)]

_ENCODER = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    counters = sys.argv[2]
    trace = os.environ["KVUSIM_TRACE"]
    shapes = json.loads(sys.argv[3])
    from bert_like import VOCAB, built_on, padded_batches
    checked = len(sys.argv) > 4 and sys.argv[4] == "checked"
    feeds = padded_batches(shapes, vocab=VOCAB - 1 if checked else VOCAB)
    spec = [tf.TensorSpec([None, None], tf.int32)] * 2
    results, values, refusals = {}, None, {}
    for device in ["/device:CPU:0", "/device:KVU:0"]:
        model, values = built_on(device, values)

        def serve(ids, mask):
            if checked:
                # As the model hub's embeddings check token ids, on the ids themselves and on
                # ids reshaped to their own length, which the model then reads: the function's
                # outputs wait for the assertions. The last id is refused though the gather
                # takes it, so a refused call fails by an assertion alone.
                tf.debugging.assert_less(ids, tf.cast(VOCAB - 1, ids.dtype),
                                         message="id too big")
                ids = tf.reshape(ids, (-1, tf.shape(ids)[-1]))
                tf.debugging.assert_less(ids, tf.cast(VOCAB - 1, ids.dtype),
                                         message="id too big")
            return model(ids, mask)

        f = tf.function(serve, input_signature=spec)
        calls = []
        for ids, mask in feeds:
            with tf.device(device):
                launches = device_counters(counters).launches
                with open(trace) as t:
                    compiles = t.read().count("crvGraphCompile")
                got = f(tf.constant(ids), tf.constant(mask))
                value = got.numpy()
                with open(trace) as t:
                    compiles = t.read().count("crvGraphCompile") - compiles
                launches = device_counters(counters).launches - launches
            calls.append({"value": value.tolist(), "shape": list(value.shape),
                          "device": got.device, "launches": launches, "compiles": compiles})
        results[device] = calls
        if checked:
            bad = np.array([[1, VOCAB - 1]], np.int32)
            try:
                with tf.device(device):
                    f(tf.constant(bad), tf.ones_like(bad)).numpy()
                refusals[device] = "accepted"
            except tf.errors.InvalidArgumentError as error:
                refusals[device] = "id too big" in error.message
    with open(trace) as t:
        text = t.read()
    print(json.dumps({"cpu": results["/device:CPU:0"], "kvu": results["/device:KVU:0"],
                      "refusals": refusals,
                      # The function's own gather ("Gather"), not the build's eager one.
                      "gathered": "gather_fwd_f32 'Gather' of recipe" in text}))
    """
)


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_encoder_over_none_none_is_one_launch(plugin, tmp_path, clustering):
    env = dict(_CLUSTERING[clustering], KVUSIM_TRACE=str(tmp_path / "trace.txt"))
    out = run_python(_ENCODER, plugin, runtime_path(), json.dumps(_SHAPES), env=env,
                     cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    assert "patched as" not in out.stderr, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["gathered"], "the embedding gather did not run on the device"
    failures = []
    seen = set()
    served_by_a_range = 0
    for shape, want, got in zip(_SHAPES, result["cpu"], result["kvu"]):
        value, expected = np.array(got["value"]), np.array(want["value"])
        if value.shape != (shape[0], 2) or not np.allclose(value, expected, rtol=2e-5, atol=2e-5):
            failures.append((shape, "logits", got["value"], want["value"]))
        if not got["device"].endswith("device:KVU:0"):
            failures.append((shape, "device", got["device"]))
        if got["launches"] < 1:
            failures.append((shape, "nothing ran on the device"))
        if clustering == "on":
            # One cluster for the whole call; a shape seen before compiles nothing, a new one
            # at most its range's recipe.
            if got["launches"] > 2:
                failures.append((shape, "launches", got["launches"]))
            limit = 0 if shape in seen else 1
            if shape != _SHAPES[0] and got["compiles"] > limit:
                failures.append((shape, "compiles", got["compiles"]))
            if shape not in seen and got["compiles"] == 0:
                served_by_a_range += 1
        seen.add(shape)
    assert not failures, failures
    if clustering == "on":
        # A range recipe the device refused for every call would compile each new shape on its
        # own: some new shapes must run on the recipe of a range that already holds them.
        assert served_by_a_range > 0, result["kvu"]


# Pairs whose sizes equal the encoder's own (a batch of 4 heads, a length of 64 positions, 8 the
# size of a head, 32 its width), that open ranges (whose minimum pass has the batch and the
# length both at 2), equal each other, then differ again.
_DIMENSION_SHAPES = [(2, 9), (2, 16), (4, 16), (8, 32), (3, 21), (8, 64), (8, 8), (4, 4), (4, 8),
                     (2, 7)]


@pytest.mark.parametrize("validate", ["off", "on"])
def test_pairs_equal_to_the_encoders_sizes_build_no_node_alone(plugin, tmp_path, validate):
    # Every node of the encoder copies, multiplies or works out exactly the sizes it reads: its
    # shapes at each call follow from the range's two builds, and no node is built alone to
    # confirm them (the whole cluster was, at the first call of each range). Validation builds
    # the whole cluster at each call and aborts on an inferred shape that differs from it.
    env = {"KVUSIM_TRACE": str(tmp_path / "trace.txt"), "TF_CPP_MIN_LOG_LEVEL": "0",
           "TF_CPP_VMODULE": "cluster_compiler_fallback=3"}
    if validate == "on":
        env["TF_VALIDATE_LINEAR_INFERENCE"] = "1"
    out = run_python(_ENCODER, plugin, runtime_path(), json.dumps(_DIMENSION_SHAPES), env=env,
                     cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    failures = []
    for shape, want, got in zip(_DIMENSION_SHAPES, result["cpu"], result["kvu"]):
        value, expected = np.array(got["value"]), np.array(want["value"])
        if value.shape != (shape[0], 2) or not np.allclose(value, expected, rtol=2e-5, atol=2e-5):
            failures.append((shape, "logits", got["value"], want["value"]))
        if not got["device"].endswith("device:KVU:0") or got["launches"] < 1:
            failures.append((shape, "device", got["device"], got["launches"]))
    assert not failures, failures
    built = re.findall(r"Running fallback inference for node (\S+)", out.stderr)
    assert not built, f"{len(built)} nodes built alone: {sorted(set(built))[:20]}"


# The same encoder behind the check of its token ids, over new pairs that open ranges, pairs
# inside them, a batch of 0 after a full one and back.
_CHECKED_SHAPES = [(2, 5), (2, 8), (3, 8), (4, 16), (0, 16), (4, 16), (3, 9), (1, 3), (8, 32),
                   (0, 3), (2, 5)]


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_checked_encoder_is_one_launch(plugin, tmp_path, clustering):
    """The assertions that the ids (and the ids reshaped through tf.shape, which the encoder
    then reads) are within the vocabulary read only the function's host inputs: they are
    checked on the host, so the encoder stays one cluster (it used to be two: the outputs wait
    for the assertions, whose conditions were a cluster of their own), each call one launch,
    each pair that opens a range one compilation; a refused id still fails the call."""
    env = dict(_CLUSTERING[clustering], KVUSIM_TRACE=str(tmp_path / "trace.txt"))
    out = run_python(_ENCODER, plugin, runtime_path(), json.dumps(_CHECKED_SHAPES), "checked",
                     env=env, cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    assert "patched as" not in out.stderr, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["gathered"], "the embedding gather did not run on the device"
    assert result["refusals"] == {"/device:CPU:0": True, "/device:KVU:0": True}, result["refusals"]
    failures = []
    seen = set()
    for shape, want, got in zip(_CHECKED_SHAPES, result["cpu"], result["kvu"]):
        value, expected = np.array(got["value"]), np.array(want["value"])
        if got["shape"] != [shape[0], 2] or want["shape"] != got["shape"] or \
                not np.allclose(value, expected, rtol=2e-5, atol=2e-5):
            failures.append((shape, "logits", got["value"], want["value"]))
        if not got["device"].endswith("device:KVU:0"):
            failures.append((shape, "device", got["device"]))
        if shape[0] > 0 and got["launches"] < 1:
            failures.append((shape, "nothing ran on the device"))
        if clustering == "on":
            if got["launches"] > 1:
                failures.append((shape, "launches", got["launches"]))
            if shape != _CHECKED_SHAPES[0] and got["compiles"] > (0 if shape in seen else 1):
                failures.append((shape, "compiles", got["compiles"]))
        seen.add(shape)
    assert not failures, failures


_GRADIENTS = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    counters = sys.argv[2]
    from bert_like import built_on, padded_batches
    feeds = padded_batches(json.loads(sys.argv[3]))
    spec = [tf.TensorSpec([None, None], tf.int32)] * 2
    results, values = {}, None
    for device in ["/device:CPU:0", "/device:KVU:0"]:
        model, values = built_on(device, values)

        def step(ids, mask):
            with tf.GradientTape() as tape:
                loss = tf.reduce_sum(tf.square(model(ids, mask)))
            grads = tape.gradient(loss, model.trainable_variables)
            return [loss] + [tf.convert_to_tensor(g) for g in grads]

        f = tf.function(step, input_signature=spec)
        calls = []
        for ids, mask in feeds:
            with tf.device(device):
                before = device_counters(counters).launches
                got = f(tf.constant(ids), tf.constant(mask))
                values_out = [t.numpy().tolist() for t in got]
                launched = device_counters(counters).launches - before
            calls.append({"values": values_out, "devices": sorted({t.device for t in got}),
                          "launches": launched})
        results[device] = calls
    print(json.dumps({"cpu": results["/device:CPU:0"], "kvu": results["/device:KVU:0"]}))
    """
)


# The training step of the encoder over [None, None]: its loss and every gradient (the
# embeddings' through the gathers, the attention's through the reshapes) equal the CPU's; also
# with every shape compiled on its own, where each compilation infers the shape code's values
# (reshape targets, tensordot products, the gradients' reduction axes) from the call's shapes.
@pytest.mark.parametrize("ranges", ["on", "per shape"])
@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_encoder_gradients_over_none_none_equal_cpu(plugin, tmp_path, clustering, ranges):
    shapes = [(2, 5), (3, 8), (1, 1), (3, 5), (2, 5)]
    env = dict(_CLUSTERING[clustering])
    if ranges == "per shape":
        env["TF_ENABLE_DYNAMIC_SHAPES"] = "0"
    out = run_python(_GRADIENTS, plugin, runtime_path(), json.dumps(shapes), env=env,
                     cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    assert "patched as" not in out.stderr, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    failures = []
    for shape, want, got in zip(shapes, result["cpu"], result["kvu"]):
        if got["devices"] != ["/job:localhost/replica:0/task:0/device:KVU:0"] or got["launches"] < 1:
            failures.append((shape, got["devices"], got["launches"]))
        for i, (g, w) in enumerate(zip(got["values"], want["values"])):
            g, w = np.array(g), np.array(w)
            if g.shape != w.shape or not np.allclose(g, w, rtol=1e-4, atol=1e-5):
                failures.append((shape, i, g.shape, w.shape, float(np.max(np.abs(g - w)))))
    assert not failures, failures


# Every launch of a recipe holding a softmax fails: the fallback runs the encoder's clusters in
# parts, cutting between the shape code evaluated on the host and the reshapes that read it, so
# those values cross the cuts in host memory; only the parts holding a softmax go to the CPU.
@pytest.mark.expects_cpu_fallback(reason="KVUSIM_FAIL_LAUNCH refuses every launch of a softmax")
def test_encoder_on_the_fallback_road_equals_cpu(plugin, tmp_path):
    log = tmp_path / "fallback.log"
    env = {"KVUSIM_TRACE": str(tmp_path / "trace.txt"), "KVUSIM_FAIL_LAUNCH": "softmax_fwd_f32",
           "TF_KVU_FALLBACK_LOG": str(log)}
    out = run_python(_ENCODER, plugin, runtime_path(), json.dumps(_SHAPES[:6]), env=env,
                     cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    for shape, want, got in zip(_SHAPES, result["cpu"], result["kvu"]):
        assert np.allclose(got["value"], want["value"], rtol=2e-5, atol=2e-5), shape
        assert got["device"].endswith("device:KVU:0"), shape
    delegated = [line for line in log.read_text().splitlines() if " delegated " in line]
    assert delegated, log.read_text()
    # What a softmax part reads: the scores [batch, heads, length, length], the mask
    # [batch, 1, 1, length].
    others = [line for line in delegated
              if not re.search(r"shapes=(\[\d+,\d+,\d+,\d+\],?)+$", line)]
    assert not others, others


_SHAPE_CODE = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    counters = sys.argv[2]
    shapes = json.loads(sys.argv[3])

    def rows_of_y(x, y):
        # The target's first size is another input's: the data's own shape does not tell it.
        return tf.reshape(x * 2. + 1., [tf.shape(y)[0], -1]) * 3.

    def product_range(x, y):
        n = tf.reduce_prod(tf.shape(x)) + tf.shape(y)[0]
        return tf.cast(tf.range(n), tf.float32) * 0.5 + tf.reduce_sum(x)

    def difference_fill(x, y):
        # Not monotone in the sizes: equal at both ends of a range, different within it.
        d = tf.maximum(tf.shape(x)[1] - tf.shape(x)[0], 0) + tf.shape(y)[1]
        return tf.fill(tf.stack([d, 2]), tf.reduce_mean(x)) + tf.tanh(x[:1, :1])

    def stacked_target(x, y):
        b, n = tf.shape(x)[0], tf.shape(x)[1]
        t = tf.reshape(tf.tile(x * 1.5, [1, 2]), tf.stack([b * 2, n]))
        return t - tf.reshape(tf.transpose(tf.concat([x, x], 0)), [n * 2, b])[:1, :1]

    GRID = np.arange(400, dtype=np.float32).reshape(20, 20)

    def begin_of_shape(x, y):
        # A begin and a depth, not dimensions: a range recipe would keep its build's values.
        corner = tf.slice(GRID * 2., tf.stack([tf.shape(x)[0], tf.shape(y)[0] + 1]), [2, 3])
        return tf.reduce_sum(corner) + tf.reduce_sum(x * 2.)

    def depth_of_shape(x, y):
        labels = tf.cast(tf.abs(x[:, 0]), tf.int32) % 2
        return tf.one_hot(labels, tf.shape(x)[1] * 2 + 1) * 3. + tf.reduce_mean(x)

    FUNCTIONS = {"rows_of_y": rows_of_y, "product_range": product_range,
                 "difference_fill": difference_fill, "stacked_target": stacked_target,
                 "begin_of_shape": begin_of_shape, "depth_of_shape": depth_of_shape}
    out = {}
    for name, fn in FUNCTIONS.items():
        f = tf.function(fn, input_signature=[tf.TensorSpec([None, None], tf.float32)] * 2)
        calls = []
        for a, b in shapes:
            x = (np.arange(a * b, dtype=np.float32).reshape(a, b) % 7) - 2.5
            # rows_of_y: the a*b elements of x in b rows of a.
            y = np.ones((b, 2) if name == "rows_of_y" else (a, a + b), np.float32)
            with tf.device("/device:KVU:0"):
                before = device_counters(counters).launches
                got = f(tf.constant(x), tf.constant(y))
                launched = device_counters(counters).launches - before
            with tf.device("/device:CPU:0"):
                want = f(tf.constant(x), tf.constant(y))
            calls.append({"got": got.numpy().tolist(), "want": want.numpy().tolist(),
                          "device": got.device, "launches": launched})
        out[name] = calls
    print(json.dumps(out))
    """
)


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_shape_values_of_other_inputs_follow_each_call(plugin, tmp_path, clustering):
    out = run_python(_SHAPE_CODE, plugin, runtime_path(), json.dumps(_SHAPES),
                     env=_CLUSTERING[clustering], cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    # The stand-in warns when a launch patches a tensor with a shape its node does not compute:
    # a range recipe whose records kept a value of its build.
    assert "patched as" not in out.stderr, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    failures = []
    for name, calls in results.items():
        for shape, call in zip(_SHAPES, calls):
            got, want = np.array(call["got"]), np.array(call["want"])
            if got.shape != want.shape or not np.allclose(got, want, rtol=1e-6, atol=1e-6):
                failures.append((name, shape, got.shape, want.shape))
            if not call["device"].endswith("device:KVU:0") or call["launches"] < 1:
                failures.append((name, shape, call["device"], call["launches"]))
    assert not failures, failures
