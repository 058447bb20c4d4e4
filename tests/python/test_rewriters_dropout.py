"""Dropout through the pattern matcher in real TensorFlow: a dropout layer's forward subgraph
becomes the device's fused dropout and its gradient the fused dropout gradient, each seeded by
its own seed node; forms that are not element-wise dropout stay as they are. Every call draws a
new mask, also where the seed-op rewriter is switched off or left out of the stage's selection
(the forward then stays TensorFlow's own).

Each group runs in a fresh interpreter on KVU with soft placement off, graphs dumped and the
stand-in's trace on, with auto-clustering on and off. A rewrite shows as the fused op in the
dumps after the "pre_bf16" matcher (POST_REWRITE_FOR_EXEC phases 6 to 29) and as its node kind
in the trace. Dropout draws on the device, so results are checked by their structure: a kept
value is the input times 1 / (1 - rate), a dropped one zero, and the gradient follows the mask.
"""
import numpy as np
import pytest

from fused_graph_checks import CLUSTERING, run_scenarios

_DROPOUT = {
    # A Keras Dropout(0.5) layer in training, forward and gradient in one tf.function.
    "keras_dropout": """
        layer = tf.keras.layers.Dropout(0.5)
        x = tf.constant(np.random.RandomState(1).uniform(1, 2, (64, 32)).astype(np.float32))
        up = tf.constant(np.random.RandomState(2).uniform(1, 2, (64, 32)).astype(np.float32))
        @tf.function
        def step(x, up):
            with tf.GradientTape() as tape:
                tape.watch(x)
                y = layer(x, training=True)
            return y, tape.gradient(y, x, output_gradients=up)
        with tf.device(KVU):
            y, dx = step(x, up)
        return {"x": x.numpy().tolist(), "up": up.numpy().tolist(), "y": y.numpy().tolist(),
                "dx": dx.numpy().tolist(), "devices": [y.device, dx.device]}
    """,
    # A noise shape [n, 1] keeps or drops whole rows: not element-wise, not rewritten.
    "noise_shape": """
        x = tf.constant(np.random.RandomState(3).uniform(1, 2, (64, 16)).astype(np.float32))
        @tf.function
        def f(x):
            return tf.nn.dropout(x, 0.5, noise_shape=[64, 1], seed=5)
        with tf.device(KVU):
            y = f(x)
        return {"x": x.numpy().tolist(), "y": y.numpy().tolist(), "devices": [y.device]}
    """,
    # The dropout shape with 1.0 selected in place of the dropped values: not a dropout.
    "select_one": """
        x = tf.constant(np.random.RandomState(4).uniform(1, 2, (64, 16)).astype(np.float32))
        @tf.function
        def f(x):
            keep = tf.random.uniform([64, 16], seed=6) >= 0.5
            return tf.where(keep, x * 2.0, 1.0)
        with tf.device(KVU):
            y = f(x)
        return {"x": x.numpy().tolist(), "y": y.numpy().tolist(), "devices": [y.device]}
    """,
}


def _kept_share(y, x, scale):
    """The share of kept elements; every element is either x * scale or zero."""
    kept = y != 0
    np.testing.assert_allclose(y[kept], (x * scale)[kept], rtol=1e-6)
    return kept.mean()


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_keras_dropout_is_fused_and_its_gradient_follows_the_mask(plugin, tmp_path, clustering):
    run = run_scenarios(plugin, {"keras_dropout": _DROPOUT["keras_dropout"]}, tmp_path,
                        clustering)["keras_dropout"]
    got = run.value
    assert all("KVU:0" in d for d in got["devices"]), got["devices"]
    x, up, y, dx = (np.array(got[k], np.float32) for k in ("x", "up", "y", "dx"))
    share = _kept_share(y, x, 2.0)
    # 2048 draws: the share lies within 4.5 standard deviations of one half.
    assert abs(share - 0.5) < 0.05, share
    # The gradient keeps exactly the kept elements, scaled alike.
    np.testing.assert_array_equal(dx != 0, y != 0)
    np.testing.assert_allclose(dx[y != 0], 2.0 * up[y != 0], rtol=1e-6)
    assert {"KaveroDropoutStateful", "KaveroRandomSeed", "KaveroDropoutGrad"} <= run.ops, run.ops
    assert "KaveroDropout" not in run.ops, run.ops
    assert run.ran("dropout_fwd_") and run.ran("dropout_bwd_"), run.kinds


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_dropout_look_alikes_are_not_rewritten(plugin, tmp_path, clustering):
    bodies = {k: _DROPOUT[k] for k in ("noise_shape", "select_one")}
    runs = run_scenarios(plugin, bodies, tmp_path, clustering)
    rows = runs["noise_shape"].value
    x, y = np.array(rows["x"], np.float32), np.array(rows["y"], np.float32)
    assert abs(_kept_share(y, x, 2.0) - 0.5) < 0.2
    # Each row is kept or dropped whole, as the CPU's noise shape does.
    kept = y != 0
    assert (kept.all(axis=1) | ~kept.any(axis=1)).all()
    select = runs["select_one"].value
    x, y = np.array(select["x"], np.float32), np.array(select["y"], np.float32)
    doubled = y == x * 2.0
    assert (doubled | (y == 1.0)).all()
    assert abs(doubled.mean() - 0.5) < 0.1, doubled.mean()
    for run in runs.values():
        assert not {"KaveroDropout", "KaveroDropoutStateful"} & run.ops, run.ops
        assert not run.ran("dropout_fwd_"), run.kinds


# --- A new mask at every call, whichever rewriters run ------------------------------------------

# A selection file for "pre_bf16" naming every rewriter of the stage but the ones in `left_out`,
# in the stage's order, which the log of a selection file that cannot be opened lists.
_SELECTION_HELPERS = """
def stage_order(stage):
    os.environ["TF_REWRITERS_CONFIG_FILE"] = os.path.abspath("no_such_selection")
    @tf.function
    def probe(x):
        return x + 1.0
    with tf.device(KVU):
        probe(tf.constant(1.0))
    del os.environ["TF_REWRITERS_CONFIG_FILE"]
    lines = open("TF_REWRITERS_CONFIG_FILE_" + stage + ".log").read().split("\\n")
    return lines[1:lines.index("")]

def select_all_but(left_out):
    names = [n for n in stage_order("pre_bf16") if n not in left_out]
    assert len(names) == 70 - len(left_out), names
    with open("sel_pre_bf16", "w") as f:
        f.write("\\n".join(names) + "\\n")
    os.environ["TF_REWRITERS_CONFIG_FILE"] = os.path.abspath("sel")
"""

# Three calls of one tf.function holding a Keras Dropout(0.5) layer in training and its gradient,
# on KVU, under the road `road` sets up; the CPU's three calls of the same function beside them.
_PER_CALL = """
        {setup}
        layer = tf.keras.layers.Dropout(0.5)
        x = tf.constant(np.random.RandomState(1).uniform(1, 2, (64, 32)).astype(np.float32))
        up = tf.constant(np.random.RandomState(2).uniform(1, 2, (64, 32)).astype(np.float32))
        @tf.function
        def step(x, up):
            with tf.GradientTape() as tape:
                tape.watch(x)
                y = layer(x, training=True)
            return y, tape.gradient(y, x, output_gradients=up)
        calls = {{}}
        for device in (KVU, CPU):
            with tf.device(device):
                outs = [step(x, up) for _ in range(3)]
            calls[device] = {{"y": [y.numpy().tolist() for y, _ in outs],
                             "dx": [dx.numpy().tolist() for _, dx in outs],
                             "devices": [t.device for out in outs for t in out]}}
        os.environ.pop("TF_REWRITERS_CONFIG_FILE", None)
        os.environ.pop("TF_DISABLE_STATEFUL_DROPOUT_REWRITERS", None)
        return {{"x": x.numpy().tolist(), "up": up.numpy().tolist(), "kvu": calls[KVU],
                "cpu": calls[CPU]}}
"""

_ROADS = {
    "default": "",
    "switched_off": 'os.environ["TF_DISABLE_STATEFUL_DROPOUT_REWRITERS"] = "1"',
    "seed_op_not_selected": 'select_all_but({"DropoutSeedOpRewriter"})',
    "seed_op_and_random_seeds_not_selected":
        'select_all_but({"DropoutSeedOpRewriter", "RandomUniformSeedRewriter"})',
}


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_every_call_draws_a_new_dropout_mask_whichever_rewriters_run(plugin, tmp_path,
                                                                     clustering):
    bodies = {road: _PER_CALL.format(setup=setup) for road, setup in _ROADS.items()}
    runs = run_scenarios(plugin, bodies, tmp_path, clustering, helpers=_SELECTION_HELPERS)
    for road, run in runs.items():
        got = run.value
        x, up = np.array(got["x"], np.float32), np.array(got["up"], np.float32)
        for side, where in (("kvu", "KVU:0"), ("cpu", "CPU:0")):
            assert all(where in d for d in got[side]["devices"]), (road, got[side]["devices"])
            masks = []
            for y, dx in zip(got[side]["y"], got[side]["dx"]):
                y, dx = np.array(y, np.float32), np.array(dx, np.float32)
                assert abs(_kept_share(y, x, 2.0) - 0.5) < 0.05, (road, side)
                np.testing.assert_array_equal(dx != 0, y != 0)
                np.testing.assert_allclose(dx[y != 0], 2.0 * up[y != 0], rtol=1e-6)
                masks.append(y != 0)
            # 2048 draws each: two equal masks mean one seed served both calls.
            for i in range(3):
                for j in range(i):
                    assert (masks[i] != masks[j]).mean() > 0.3, (road, side, i, j)
        if road == "default":
            assert {"KaveroDropoutStateful", "KaveroRandomSeed", "KaveroDropoutGrad"} <= run.ops
            assert run.ran("dropout_fwd_") and run.ran("dropout_bwd_"), run.kinds
        else:
            # The fused op would keep one seed for every call: TensorFlow's dropout stays, and
            # draws on the device.
            assert not {"KaveroDropout", "KaveroDropoutStateful"} & run.ops, (road, run.ops)
            assert run.ran("random_uniform_fwd_") and not run.ran("dropout_fwd_"), run.kinds


_SOFTMAX_DROPOUT = """
from tensorflow.core.framework import attr_value_pb2, graph_pb2

def softmax_dropout_graph(rate):
    g = graph_pb2.GraphDef()
    x = g.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = tf.float32.as_datatype_enum
    n = g.node.add(name="sd", op="KaveroSoftmaxDropout", input=["x"])
    n.attr["T"].type = tf.float32.as_datatype_enum
    n.attr["rate"].f = rate
    n.attr["axis"].i = -1
    n.attr["seed"].i = 3
    n.attr["seed2"].i = 4
    return g
"""

# One output of the device op leaves the function, the others stay inside the device graph.
_ONE_OUTPUT = """
        logits = tf.constant(np.random.RandomState(5).normal(size=(32, 64)).astype(np.float32))
        graph = softmax_dropout_graph(0.25)
        @tf.function
        def f(x):
            return tf.graph_util.import_graph_def(
                graph, input_map={{"x:0": x}}, return_elements=["sd:{port}"])[0]
        with tf.device(KVU):
            y = f(logits)
        with tf.device(CPU):
            want = tf.nn.softmax(logits).numpy()
        return {{"y": y.numpy().tolist(), "want": want.tolist(), "device": y.device}}
"""

_SOFTMAX_DROPOUT_BODY = {
    # The device's own op inside a tf.function: it runs once seeded from a seed node.
    "softmax_dropout": """
        logits = tf.constant(np.random.RandomState(5).normal(size=(32, 64)).astype(np.float32))
        graph = softmax_dropout_graph(0.25)
        @tf.function
        def f(x):
            out, mask, inter = tf.graph_util.import_graph_def(
                graph, input_map={"x:0": x}, return_elements=["sd:0", "sd:1", "sd:2"])
            return out, mask, inter
        with tf.device(KVU):
            out, mask, inter = f(logits)
        with tf.device(CPU):
            want = tf.nn.softmax(logits).numpy()
        return {"out": out.numpy().tolist(), "mask": mask.numpy().tolist(),
                "inter": inter.numpy().tolist(), "want": want.tolist(),
                "devices": [out.device, mask.device]}
    """,
}


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_function_holding_softmax_dropout_runs(plugin, tmp_path, clustering):
    run = run_scenarios(plugin, _SOFTMAX_DROPOUT_BODY, tmp_path, clustering,
                        helpers=_SOFTMAX_DROPOUT)["softmax_dropout"]
    got = run.value
    assert all("KVU:0" in d for d in got["devices"]), got["devices"]
    out, mask = np.array(got["out"], np.float32), np.array(got["mask"])
    inter, want = np.array(got["inter"], np.float32), np.array(got["want"], np.float32)
    np.testing.assert_allclose(inter, want, rtol=1e-5, atol=1e-7)
    kept = mask != 0
    np.testing.assert_allclose(out[kept], want[kept] / 0.75, rtol=1e-5, atol=1e-7)
    assert (out[~kept] == 0).all()
    assert abs(kept.mean() - 0.75) < 0.05, kept.mean()
    assert {"_KaveroSoftmaxDropout", "KaveroRandomSeed"} <= run.ops, run.ops
    assert run.ran("softmax_dropout_fwd_"), run.kinds


_SOFTMAX_DROPOUT_UNREWRITTEN = """
        os.environ["TF_DISABLE_STATEFUL_DROPOUT_REWRITERS"] = "1"
        logits = tf.constant(np.ones((4, 6), np.float32))
        graph = softmax_dropout_graph(0.25)
        @tf.function
        def f(x):
            return tf.graph_util.import_graph_def(
                graph, input_map={"x:0": x}, return_elements=["sd:0"])[0]
        try:
            with tf.device(KVU):
                f(logits).numpy()
            got = None
        except Exception as e:
            got = [type(e).__name__, e.message]
        os.environ.pop("TF_DISABLE_STATEFUL_DROPOUT_REWRITERS", None)
        return got
"""


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_softmax_dropout_left_unrewritten_refuses_in_its_own_words(plugin, tmp_path, clustering):
    # With its seed rewrite off the op has only its placeholder kernel; clustered, it used to
    # build into nothing and fail on a missing output.
    run = run_scenarios(plugin, {"unrewritten": _SOFTMAX_DROPOUT_UNREWRITTEN}, tmp_path,
                        clustering, helpers=_SOFTMAX_DROPOUT)["unrewritten"]
    cls, message = run.value
    assert cls == "UnimplementedError", run.value
    assert "sd is not supported: Not working in eager mode." in message, run.value


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_softmax_dropout_hands_out_any_one_output(plugin, tmp_path, clustering):
    bodies = {f"port_{port}": _ONE_OUTPUT.format(port=port) for port in (0, 1, 2)}
    runs = run_scenarios(plugin, bodies, tmp_path, clustering, helpers=_SOFTMAX_DROPOUT)
    for name, run in runs.items():
        assert "KVU:0" in run.value["device"], (name, run.value["device"])
        assert run.ran("softmax_dropout_fwd_"), (name, run.kinds)
    want = np.array(runs["port_0"].value["want"], np.float32)
    out = np.array(runs["port_0"].value["y"], np.float32)
    kept = out != 0
    np.testing.assert_allclose(out[kept], want[kept] / 0.75, rtol=1e-5, atol=1e-7)
    assert abs(kept.mean() - 0.75) < 0.05, kept.mean()
    mask = np.array(runs["port_1"].value["y"])
    assert set(np.unique(mask)) <= {0, 1} and abs(mask.mean() - 0.75) < 0.05, mask.mean()
    np.testing.assert_allclose(np.array(runs["port_2"].value["y"], np.float32), want, rtol=1e-5,
                               atol=1e-7)
