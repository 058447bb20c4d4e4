"""Mixed precision on "/device:KVU:0": TF_BF16_CONVERSION turns the accelerator's part of a graph
to bfloat16 with the built-in lists or a user's JSON configuration, EXPERIMENTAL_TF_FP8_CONVERSION
does the same conversion once more, and the scoped allocator follows the active lists.

Every setting runs in a fresh interpreter with soft placement off. Results are compared with the
same computation on the CPU (float32, untouched by the conversion) within bfloat16 tolerance;
the stand-in's trace shows which node kernels ran, so a conversion that did not happen, or one
that happened with the setting off, is seen on the device itself.
"""
import itertools
import json
import pathlib
import re
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, assert_bfloat16_within, run_python, runtime_path

_GOLDEN = pathlib.Path(__file__).resolve().parent / "bf16_configs"
_AFTER_CONVERSION = "kavero_convert_to_bf16_after_nodes_conversion"
_RECIPE_MESSAGE = ("No mixed precision recipe found. Check if the correct setting has been given "
                   "to TF_BF16_CONVERSION.")
_FP8_LINE = ("FP8 conversion is an experimental feature and shouldn't be used in a production "
             "environment. It will perform fp32 -> bf16 conversion instead and will most likely "
             "fail when bf16 conversion is also turned on.")
# A loss or a weight after training in bfloat16 against float32 on the CPU.
_RTOL = 3e-2

_PRELUDE = """
import json, os, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
KVU, CPU = "/device:KVU:0", "/device:CPU:0"

def outcome(fn):
    try:
        return ["ok", fn()]
    except Exception as e:
        return ["error", type(e).__name__, str(e)]

def values(shape, seed):
    return np.random.RandomState(seed).uniform(-1, 1, shape).astype(np.float32)

def on_both(f, *args):
    \"\"\"f on KVU and on the CPU, and the device's launches for the KVU call.\"\"\"
    before = device_counters(sys.argv[2]).launches
    with tf.device(KVU):
        got = outcome(lambda: [np.asarray(t).tolist() for t in f(*args)])
    launches = device_counters(sys.argv[2]).launches - before
    with tf.device(CPU):
        want = [np.asarray(t).tolist() for t in f(*args)]
    return {"got": got, "want": want, "launches": launches}
"""


def _run(tmp_path, body, env):
    """Runs `body` in a fresh interpreter with `env`, the stand-in's trace and graph dumps in
    tmp_path; returns the JSON it printed last, the kernels the trace lists and its stderr."""
    trace = tmp_path / "trace.txt"
    dumps = tmp_path / "dumps"
    env = dict({"KVUSIM_TRACE": str(trace), "TF_DUMP_GRAPH_PREFIX": str(dumps),
                "TF_DUMP_GRAPH_FILTER": "kavero_convert_to_"}, **env)
    script = _PRELUDE + COUNTERS_PRELUDE + textwrap.dedent(body)
    out = run_python(script, _plugin(), runtime_path(), env=env, cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    kernels = set(re.findall(r" node (\S+) '", trace.read_text())) if trace.exists() else set()
    return json.loads(out.stdout.strip().splitlines()[-1]), kernels, out.stderr


def _plugin():
    from conftest import plugin_path
    return plugin_path()


def _converted_graphs(tmp_path):
    """The graphs dumped after the node conversion, as GraphDefs."""
    from google.protobuf import text_format
    import tensorflow as tf

    graphs = []
    for path in sorted((tmp_path / "dumps").glob(_AFTER_CONVERSION + "*.pbtxt")):
        graphs.append(text_format.Parse(path.read_text(), tf.compat.v1.GraphDef()))
    return graphs


def _types(graphs):
    """{node name: its "T" as a type name} over the dumped graphs (the last dump wins)."""
    import tensorflow as tf

    found = {}
    for g in graphs:
        for node in g.node:
            if "T" in node.attr and node.attr["T"].type:
                found[node.name] = tf.as_dtype(node.attr["T"].type).name
    return found


def _bf16_kernels(kernels):
    return sorted(k for k in kernels if "bf16" in k)


# ---- Keras training --------------------------------------------------------------------------

_TRAIN = """
def train(kind, device):
    rng = np.random.RandomState(0)
    if kind == "mlp":
        x = rng.standard_normal([32, 16]).astype(np.float32)
        layers = [tf.keras.layers.Dense(32, activation="relu"), tf.keras.layers.Dense(10)]
        shape = [None, 16]
    else:
        x = rng.standard_normal([8, 8, 8, 3]).astype(np.float32)
        layers = [tf.keras.layers.Conv2D(4, 3, padding="same"),
                  tf.keras.layers.BatchNormalization(), tf.keras.layers.ReLU(),
                  tf.keras.layers.MaxPool2D(), tf.keras.layers.Flatten(),
                  tf.keras.layers.Dense(10)]
        shape = [None, 8, 8, 3]
    y = rng.randint(0, 10, [x.shape[0]]).astype(np.int32)
    # Keras keeps its int64 step counter on the host: built with soft placement on.
    tf.config.set_soft_device_placement(True)
    with tf.device(device):
        model = tf.keras.Sequential(layers)
        model.build(shape)
        initial = [values(w.shape, i) * 0.5 for i, w in enumerate(model.get_weights())]
        model.set_weights(initial)
        opt = tf.keras.optimizers.SGD(0.1)
        opt.iterations
    tf.config.set_soft_device_placement(False)
    loss_fn = tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True)
    with tf.device(device):
        @tf.function
        def step(a, b):
            with tf.GradientTape() as tape:
                loss = loss_fn(b, model(a, training=True))
            grads = tape.gradient(loss, model.trainable_variables)
            opt.apply_gradients(zip(grads, model.trainable_variables))
            return loss
        losses = [float(step(tf.constant(x), tf.constant(y))) for _ in range(10)]
    return {"losses": losses, "weights": [w.tolist() for w in model.get_weights()],
            "initial": [w.tolist() for w in initial]}

result = {}
for kind in ("mlp", "cnn"):
    before = device_counters(sys.argv[2]).launches
    result[kind] = {"kvu": train(kind, KVU),
                    "launches": device_counters(sys.argv[2]).launches - before,
                    "cpu": train(kind, CPU)}
print(json.dumps(result))
"""


@pytest.mark.parametrize("setting,clustering", [("1", True), ("basic", True), (None, True),
                                                ("1", False), ("basic", False)],
                         ids=["full", "basic", "off", "full_op_by_op", "basic_op_by_op"])
def test_keras_models_train_in_bfloat16_like_float32(tmp_path, setting, clustering):
    got, kernels, _ = _run(tmp_path, _TRAIN, {"TF_BF16_CONVERSION": setting,
                                              "TF_DISABLE_VORUDE": None if clustering else "1"})
    for kind in ("mlp", "cnn"):
        run = got[kind]
        assert run["launches"] > 0, kind
        rtol = _RTOL if setting else 1e-4
        np.testing.assert_allclose(run["kvu"]["losses"], run["cpu"]["losses"], rtol=rtol,
                                   err_msg=kind)
        # The updates, not the weights: ten small SGD steps move a weight by less than the
        # weights' own bfloat16 tolerance, so a gradient lost on the way would hide there.
        for k, (w, want, initial) in enumerate(zip(run["kvu"]["weights"], run["cpu"]["weights"],
                                                   run["kvu"]["initial"])):
            w, want, initial = (np.asarray(v) for v in (w, want, initial))
            step = np.abs(want - initial).max()
            allowed = (0.1 if setting else 1e-4) * step + 1e-3
            assert np.abs(w - want).max() <= allowed, (kind, k, np.abs(w - want).max(), step)
    graphs = _converted_graphs(tmp_path)
    if setting is None:
        assert graphs == [] and _bf16_kernels(kernels) == []
        return
    # The products' and convolutions' kernels carry no type in their names: the casts into and
    # out of bfloat16 show those; the full list's elementwise and normalization kernels do.
    want_kernels = {"cast_f32_to_bf16", "cast_bf16_to_f32"}
    if setting == "1":
        want_kernels |= {"relu_fwd_bf16", "relu_bwd_bf16", "batch_norm_fwd_bf16",
                         "batch_norm_bwd_bf16", "maxpool_2d_fwd_bf16", "maxpool_2d_bwd_bf16"}
    assert want_kernels <= set(_bf16_kernels(kernels)), sorted(kernels)
    import tensorflow as tf
    bf16 = tf.bfloat16.as_datatype_enum
    # Every node of an allowed op converts: each of them has a bfloat16 kernel on the device.
    allowed_ops = set(json.loads((_GOLDEN / ("full.json" if setting == "1" else "basic.json"))
                                 .read_text())["allowlist"])
    float_nodes = sorted(f"{n.op} {n.name}" for g in graphs for n in g.node
                         if n.op in allowed_ops and n.attr["T"].type != bf16)
    assert float_nodes == [], float_nodes
    ops = {n.op for g in graphs for n in g.node if n.attr["T"].type == bf16}
    assert {"MatMul", "Conv2D", "Conv2DBackpropFilter"} <= ops, sorted(ops)
    # Casts are named after the tensor they convert: "<producer>/<direction>_cast_<n>", one
    # number each.
    for g in graphs:
        casts = [n for n in g.node if re.fullmatch(r".+/(fp32_to_bf16|bf16_to_fp32)_cast_\d+",
                                                   n.name)]
        assert any("/fp32_to_bf16_cast_" in n.name for n in casts), [n.name for n in casts]
        for n in casts:
            assert n.op == "Cast" and n.name.rsplit("/", 1)[0] == n.input[0].split(":")[0], n
        numbers = [int(n.name.rsplit("_", 1)[1]) for n in casts]
        assert len(set(numbers)) == len(numbers), sorted(numbers)
    # The basic list converts products and convolutions only; the full one the ReLUs too.
    relu_types = {n.attr["T"].type for g in graphs for n in g.node if n.op == "Relu"}
    assert relu_types == ({bf16} if setting == "1" else {tf.float32.as_datatype_enum})


_TRAIN_ON_KVU = """
def train(kind):
    rng = np.random.RandomState(0)
    if kind == "mlp":
        # Wide enough that the products split their sums over blocks and workers.
        x = rng.uniform(-1, 1, [64, 256]).astype(np.float32)
        layers = [tf.keras.layers.Dense(256, activation="relu"),
                  tf.keras.layers.Dense(128, activation="relu"), tf.keras.layers.Dense(10)]
    else:
        x = rng.standard_normal([8, 8, 8, 3]).astype(np.float32)
        layers = [tf.keras.layers.Conv2D(8, 3, padding="same"),
                  tf.keras.layers.BatchNormalization(), tf.keras.layers.ReLU(),
                  tf.keras.layers.MaxPool2D(), tf.keras.layers.Flatten(),
                  tf.keras.layers.Dense(10)]
    y = rng.randint(0, 10, [x.shape[0]]).astype(np.int32)
    tf.config.set_soft_device_placement(True)
    with tf.device(KVU):
        model = tf.keras.Sequential(layers)
        model.build([None] + list(x.shape[1:]))
        model.set_weights([values(w.shape, i) * 0.2 for i, w in enumerate(model.get_weights())])
        opt = tf.keras.optimizers.Adam(0.01)
        opt.iterations
    tf.config.set_soft_device_placement(False)
    loss_fn = tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True)
    with tf.device(KVU):
        @tf.function
        def step(a, b):
            with tf.GradientTape() as tape:
                loss = loss_fn(b, model(a, training=True))
            grads = tape.gradient(loss, model.trainable_variables)
            opt.apply_gradients(zip(grads, model.trainable_variables))
            return loss
        before = device_counters(sys.argv[2]).launches
        losses = [float(step(tf.constant(x), tf.constant(y))).hex() for _ in range(5)]
        launches = device_counters(sys.argv[2]).launches - before
    return {"losses": losses, "launches": launches,
            "variables": [np.asarray(v.numpy()).tobytes().hex()
                          for v in model.variables + opt.variables()]}

print(json.dumps({kind: train(kind) for kind in ("mlp", "cnn")}))
"""


@pytest.mark.parametrize("setting", ["1", None], ids=["bf16", "float32"])
def test_clustered_steps_give_the_bits_of_op_by_op_steps(tmp_path, setting):
    """A node gives the same bits in a cluster as alone: fused elementwise groups round
    bfloat16 at every node, and a cluster picks the product kernels a node alone does. The
    pattern rewrites are held on in the op-by-op run; TF_DISABLE_VORUDE=1 alone also turns
    them off, which for these models (nothing of theirs is rewritten) changes nothing either."""
    runs = {}
    for mode, env in (("clustered", {}),
                      ("op_by_op", {"TF_DISABLE_VORUDE": "1", "TF_ENABLE_PATTERN_MATCHER": "1"}),
                      ("op_by_op_unrewritten", {"TF_DISABLE_VORUDE": "1"})):
        (tmp_path / mode).mkdir()
        runs[mode], _, _ = _run(tmp_path / mode, _TRAIN_ON_KVU,
                                dict(env, TF_BF16_CONVERSION=setting))
    for kind, mode in itertools.product(("mlp", "cnn"), ("op_by_op", "op_by_op_unrewritten")):
        clustered, alone = runs["clustered"][kind], runs[mode][kind]
        # Both ran on the device, the clustered step as fewer launches than its nodes.
        assert 0 < clustered["launches"] < alone["launches"], (kind, mode, clustered["launches"],
                                                               alone["launches"])
        assert clustered["losses"] == alone["losses"], (kind, mode)
        assert len(clustered["variables"]) == len(alone["variables"])
        for k, (got, want) in enumerate(zip(clustered["variables"], alone["variables"])):
            assert got == want, (kind, mode, k)


# ---- the setting's values and the configuration dump ------------------------------------------

_MATMUL = """
@tf.function
def f(a, b):
    return [tf.nn.relu(tf.matmul(a, b))]
a, b = values([4, 8], 1), values([8, 3], 2)
print(json.dumps({"first": on_both(f, a, b)}))
"""


def _user_file(tmp_path):
    path = tmp_path / "user.json"
    path.write_text('{"allowlist": ["MatMul"],\n "conditional_list": []}')  # no final newline
    return path


@pytest.mark.parametrize("value,dump", [
    (None, None), ("0", None), ("FALSE", None),
    ("1", "full.json"), ("True", "full.json"), ("FULL", "full.json"),
    ("basic", "basic.json"), ("BASIC", "basic.json"),
    ("user", "user"),
])
def test_setting_values_and_the_dump(tmp_path, value, dump):
    user = _user_file(tmp_path)
    setting = str(user) if value == "user" else value
    dump_path = tmp_path / "config_dump.json"
    got, kernels, _ = _run(tmp_path, _MATMUL, {"TF_BF16_CONVERSION": setting,
                                               "TF_BF16_DUMP_PATH": str(dump_path)})
    run = got["first"]
    assert run["got"][0] == "ok", run["got"]
    assert run["launches"] > 0
    np.testing.assert_allclose(run["got"][1][0], run["want"][0], rtol=_RTOL, atol=_RTOL)
    if dump is None:
        assert not dump_path.exists()
        assert _bf16_kernels(kernels) == [] and _converted_graphs(tmp_path) == []
        return
    expected = (user.read_bytes() + b"\n" if dump == "user"
                else (_GOLDEN / dump).read_bytes())
    assert dump_path.read_bytes() == expected
    assert _types(_converted_graphs(tmp_path)).get("MatMul") == "bfloat16"
    assert _bf16_kernels(kernels)


# ---- bad input ---------------------------------------------------------------------------------

_BAD_THEN_GOOD = """
@tf.function
def f(a, b):
    return [tf.matmul(a, b)]
a, b = values([4, 8], 1), values([8, 3], 2)
before = device_counters(sys.argv[2]).launches
with tf.device(KVU):
    first = outcome(lambda: f(a, b)[0].numpy().tolist())
first_launches = device_counters(sys.argv[2]).launches - before
# The second graph, and its CPU reference, are made with a good setting.
os.environ["TF_BF16_CONVERSION"] = "basic"
@tf.function
def g(a, b):
    return [tf.matmul(a, b) + 1.0]
second = on_both(g, a, b)
print(json.dumps({"first": first, "first_launches": first_launches, "second": second}))
"""


@pytest.mark.parametrize("name,text,message", [
    ("missing", None, _RECIPE_MESSAGE),
    ("blank_then_one", " 1", _RECIPE_MESSAGE),
    ("invalid", '{"allowlist": [', "Parsing error in the BF16 JSON config."),
    ("trailing", '{"allowlist": []} {}', "Parsing error in the BF16 JSON config."),
    ("wrong_shape", '["MatMul"]', "the document must be a JSON object"),
    ("bad_expression", '{"non_convertible_exceptions": [["(", ""]]}',
     "is not a valid regular expression"),
    ("not_a_string", '{"allowlist": ["MatMul", 7]}', "holds an element that is not a string"),
])
def test_bad_configurations_fail_the_graph_and_the_process_goes_on(tmp_path, name, text,
                                                                   message):
    if name == "blank_then_one":
        setting = text
    else:
        path = tmp_path / "config.json"
        if text is not None:
            path.write_text(text)
        setting = str(path)
    got, kernels, _ = _run(tmp_path, _BAD_THEN_GOOD, {"TF_BF16_CONVERSION": setting})
    first = got["first"]
    assert first[:2] == ["error", "InvalidArgumentError"], first
    assert message in first[2], first
    # Nothing of the failed graph ran; the next graph, with a good setting, converts.
    assert got["first_launches"] == 0
    second = got["second"]
    assert second["got"][0] == "ok", second["got"]
    np.testing.assert_allclose(second["got"][1][0], second["want"][0], rtol=_RTOL, atol=_RTOL)
    assert _types(_converted_graphs(tmp_path)).get("MatMul") == "bfloat16"


def test_unwritable_dump_path_costs_only_the_dump(tmp_path):
    got, kernels, _ = _run(tmp_path, _MATMUL, {
        "TF_BF16_CONVERSION": "basic",
        "TF_BF16_DUMP_PATH": str(tmp_path / "no" / "such" / "dir" / "dump.json")})
    assert got["first"]["got"][0] == "ok", got["first"]["got"]
    assert _bf16_kernels(kernels)
    assert not (tmp_path / "no").exists()


# ---- user configurations -----------------------------------------------------------------------

_LISTS = """
@tf.function
def f(a, b, c):
    with tf.name_scope("body"):
        h = tf.matmul(a, b, name="mm1")
        r = tf.nn.relu(h, name="between")
        h2 = tf.matmul(r, c, name="mm2")
        float_input_sum = tf.add(h2, a[:, :3] * 2.0, name="add_float")
        const_sum = tf.add(h2, tf.constant(np.full([4, 3], 0.5, np.float32)), name="add_const")
        lone = tf.nn.relu(a, name="lone_relu")
    with tf.name_scope("head"):
        head = tf.matmul(r, c * 2.0, name="head_mm")
    with tf.name_scope("KEEP_FP32_PRECISION"):
        kept = tf.matmul(a, b * 3.0, name="kept_mm")
    with tf.name_scope("FORCE_BF16_PRECISION"):
        forced = tf.nn.relu(a - 0.25, name="forced_relu")
    return [float_input_sum, const_sum, lone, head, kept, forced]
a, b, c = values([4, 8], 1), values([8, 3], 2), values([3, 3], 3)
print(json.dumps({"first": on_both(f, a, b, c)}))
"""

_LIST_CASES = {
    # name: (configuration, {node name ending: expected T})
    "allowlist_beats_whitelist": (
        {"allowlist": ["MatMul"], "whitelist": ["Relu"]},
        {"body/mm1": "bfloat16", "body/lone_relu": "float32"}),
    "conditional_spreads_between_converted_nodes": (
        {"allowlist": ["MatMul"], "conditional_list": ["Relu"]},
        {"body/mm1": "bfloat16", "body/between": "bfloat16", "body/mm2": "bfloat16",
         "body/lone_relu": "float32"}),
    "strict_conditional_needs_converted_or_constant_inputs": (
        {"allowlist": ["MatMul"], "strict_conditional_list": ["AddV2"]},
        {"body/add_float": "float32", "body/add_const": "bfloat16"}),
    "head_keeps_its_matmuls": (
        {"allowlist": ["MatMul"], "non_convertible_exceptions": [[".*head.*", "MatMul"]]},
        {"head/head_mm": "float32", "body/mm1": "bfloat16", "body/mm2": "bfloat16"}),
    "misspelled_op_is_dropped": (
        {"allowlist": ["MatMull", "MatMul"]},
        {"body/mm1": "bfloat16"}),
}


@pytest.mark.parametrize("name", sorted(_LIST_CASES) + ["builtin_exceptions"])
def test_user_lists_select_nodes_and_results_stay_close(tmp_path, name):
    if name == "builtin_exceptions":
        setting = "basic"
        expected = {"KEEP_FP32_PRECISION/kept_mm": "float32",
                    "FORCE_BF16_PRECISION/forced_relu": "bfloat16", "body/mm1": "bfloat16"}
    else:
        config, expected = _LIST_CASES[name]
        path = tmp_path / "config.json"
        path.write_text(json.dumps(config))
        setting = str(path)
    got, _, _ = _run(tmp_path, _LISTS, {"TF_BF16_CONVERSION": setting})
    run = got["first"]
    assert run["got"][0] == "ok", run["got"]
    assert run["launches"] > 0
    for g, w in zip(run["got"][1], run["want"]):
        np.testing.assert_allclose(g, w, rtol=_RTOL, atol=_RTOL)
    types = _types(_converted_graphs(tmp_path))
    for suffix, dtype in expected.items():
        matches = [t for n, t in types.items() if n.endswith(suffix)]
        assert matches == [dtype], (suffix, sorted(types.items()))


# An allowed op without a bfloat16 kernel on the device ("Digamma") stays float32 and needs no
# cast: the MatMul it feeds still converts.
def test_allowed_op_without_a_bfloat16_kernel_runs_in_float(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"allowlist": ["MatMul", "Digamma"]}))
    body = """
    @tf.function
    def f(a, b):
        return [tf.matmul(tf.math.digamma(a * a + 1.0, name="dg"), b, name="mm")]
    a, b = values([4, 8], 1), values([8, 3], 2)
    print(json.dumps({"first": on_both(f, a, b)}))
    """
    got, kernels, _ = _run(tmp_path, body, {"TF_BF16_CONVERSION": str(path)})
    run = got["first"]
    assert run["got"][0] == "ok", run["got"]
    np.testing.assert_allclose(run["got"][1][0], run["want"][0], rtol=_RTOL, atol=_RTOL)
    types = _types(_converted_graphs(tmp_path))
    assert (types.get("dg"), types.get("mm")) == ("float32", "bfloat16"), sorted(types.items())


# Scatters into a tensor convert with the lists that name them: the full built-in list names
# TensorScatterUpdate, a user's list TensorScatterAdd. Rows and single elements are scattered, and
# the gradients (TensorScatterUpdate's own gradient scatters zeros with it) flow back through the
# converted graph. Inputs are positive, so that no sum cancels: each result is within two
# bfloat16 roundings of its own magnitude (the inputs' and the result's).
_SCATTER = """
scatter = {"TensorScatterUpdate": tf.tensor_scatter_nd_update,
           "TensorScatterAdd": tf.tensor_scatter_nd_add}[op]
@tf.function
def f(t, indices, updates, w):
    with tf.GradientTape() as tape:
        tape.watch([t, updates])
        y = scatter(t, indices, updates)
    return [y] + tape.gradient(y, [t, updates], output_gradients=w)
cases = {"rows": ([6, 5], np.array([[4], [1]], np.int32), [2, 5]),
         "elements": ([4, 3, 2], np.array([[0, 2, 1], [3, 0, 0], [1, 1, 1]], np.int32), [3])}
result = {}
for name, (shape, indices, updates_shape) in cases.items():
    positive = lambda s, seed: values(s, seed) * 0.5 + 1.0
    result[name] = on_both(f, positive(shape, 1), indices, positive(updates_shape, 2),
                           positive(shape, 3))
print(json.dumps(result))
"""


# op -> the stand-in's kernel of its scatter, without the type suffix
_SCATTER_KERNELS = {"TensorScatterUpdate": "scatter_nd_update_fwd",
                    "TensorScatterAdd": "scatter_nd_fwd"}


@pytest.mark.parametrize("op,setting,clustering", [
    ("TensorScatterUpdate", "1", True), ("TensorScatterUpdate", "1", False),
    ("TensorScatterAdd", "user", True), ("TensorScatterAdd", "user", False)])
def test_scatters_into_a_tensor_convert_with_the_lists_that_name_them(tmp_path, op, setting,
                                                                     clustering):
    if setting == "user":
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"allowlist": [op]}))
        setting = str(path)
    got, kernels, _ = _run(tmp_path, f"op = {op!r}\n" + _SCATTER,
                           {"TF_BF16_CONVERSION": setting,
                            "TF_DISABLE_VORUDE": None if clustering else "1"})
    for name, run in got.items():
        assert run["got"][0] == "ok", (name, run["got"])
        assert run["launches"] > 0, name
        for k, (kvu, want) in enumerate(zip(run["got"][1], run["want"])):
            assert_bfloat16_within(kvu, want, 2 * np.abs(want), f"{name} output {k}")
    # Every node of the op converted, the gradient's too, and ran in bfloat16 on the device.
    graphs = _converted_graphs(tmp_path)
    import tensorflow as tf
    types = [tf.as_dtype(n.attr["T"].type).name for g in graphs for n in g.node if n.op == op]
    assert types and set(types) == {"bfloat16"}, types
    scatter = _SCATTER_KERNELS[op]
    assert scatter + "_bf16" in kernels and scatter + "_f32" not in kernels, sorted(kernels)


# A float32 variable updated by ops a user's list names: the updates keep the variable's type.
_VARIABLE_SCATTER = """
def run(device):
    with tf.device(device):
        v = tf.Variable(np.arange(12, dtype=np.float32).reshape(4, 3) + 0.123)
    @tf.function
    def f(indices, updates):
        v.scatter_nd_add(indices, updates)
        v.scatter_nd_update(indices[:1], updates[:1] * 3.0)
        return [v.read_value()]
    with tf.device(device):
        return f(np.array([[1], [3]], np.int32), np.full((2, 3), 1.001, np.float32))
before = device_counters(sys.argv[2]).launches
got = outcome(lambda: [np.asarray(t).tolist() for t in run(KVU)])
launches = device_counters(sys.argv[2]).launches - before
want = [np.asarray(t).tolist() for t in run(CPU)]
print(json.dumps({"got": got, "want": want, "launches": launches}))
"""


@pytest.mark.parametrize("clustering", [True, False], ids=["clustered", "not_clustered"])
def test_a_listed_scatter_into_a_float_variable_keeps_its_type(tmp_path, clustering):
    # The process used to stop: the scatter's kernel was retyped to bfloat16 and met the
    # float32 variable.
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"allowlist": ["ResourceScatterNdAdd", "ResourceScatterNdUpdate"]}))
    got, kernels, _ = _run(tmp_path, _VARIABLE_SCATTER,
                           {"TF_BF16_CONVERSION": str(path), "TF_CPU_RUNTIME_FALLBACK": "off",
                            "TF_DISABLE_VORUDE": None if clustering else "1"})
    assert got["got"][0] == "ok", got["got"]
    assert got["launches"] > 0
    np.testing.assert_array_equal(np.array(got["got"][1][0], np.float32),
                                  np.array(got["want"][0], np.float32))
    scatters = {k for k in kernels if k.startswith("scatter_nd")}
    assert scatters and all(k.endswith("_f32") for k in scatters), sorted(kernels)


# Eager ops are not converted: each runs its own float32 kernel (the graphs of single eager ops
# are left alone by the device's passes), while the same computation as a tf.function converts.
_EAGER_AND_GRAPH = """
def f(a, b):
    return [tf.nn.relu(tf.matmul(a, b)) + 1.0, tf.nn.softmax(tf.matmul(a, b))]
a, b = values([8, 16], 1), values([16, 4], 2)
eager = on_both(f, a, b)
trace = os.environ["KVUSIM_TRACE"]
eager_end = os.path.getsize(trace)
graph = on_both(tf.function(f), a, b)
print(json.dumps({"eager": eager, "graph": graph, "eager_trace": open(trace).read()[:eager_end]}))
"""


@pytest.mark.parametrize("setting", ["1", "basic"])
def test_eager_ops_are_not_converted(tmp_path, setting):
    got, kernels, _ = _run(tmp_path, _EAGER_AND_GRAPH, {"TF_BF16_CONVERSION": setting})
    eager, graph = got["eager"], got["graph"]
    assert eager["got"][0] == "ok" and graph["got"][0] == "ok", (eager["got"], graph["got"])
    assert eager["launches"] > 0 and graph["launches"] > 0
    eager_kernels = set(re.findall(r" node (\S+) '", got["eager_trace"]))
    assert eager_kernels and _bf16_kernels(eager_kernels) == [], sorted(eager_kernels)
    for got_values, want in zip(eager["got"][1], eager["want"]):
        np.testing.assert_allclose(got_values, want, rtol=1e-6, atol=1e-6)
    # The function converts: bfloat16 kernels ran, and its products round as bfloat16 does.
    assert _bf16_kernels(kernels - eager_kernels), sorted(kernels)
    for got_values, want in zip(graph["got"][1], graph["want"]):
        np.testing.assert_allclose(got_values, want, rtol=_RTOL, atol=_RTOL)
    assert np.max(np.abs(np.array(graph["got"][1][0]) - np.array(graph["want"][0]))) > 1e-4


# ---- the experimental fp8 setting ----------------------------------------------------------------

@pytest.mark.parametrize("fp8,bf16,converts", [("1", None, True), ("0", None, False),
                                               ("1", "1", True), ("1", "relu_only", True)],
                         ids=["fp8_only", "fp8_off", "both", "both_in_turn"])
def test_fp8_setting_converts_with_the_basic_list(tmp_path, fp8, bf16, converts):
    if bf16 == "relu_only":
        # The bfloat16 pass takes the ReLU, the fp8 pass then the MatMul that feeds it.
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"allowlist": ["Relu"]}))
        setting = str(path)
    else:
        setting = bf16
    got, kernels, stderr = _run(tmp_path, _MATMUL, {"EXPERIMENTAL_TF_FP8_CONVERSION": fp8,
                                                    "TF_BF16_CONVERSION": setting})
    run = got["first"]
    assert run["got"][0] == "ok", run["got"]
    np.testing.assert_allclose(run["got"][1][0], run["want"][0], rtol=_RTOL, atol=_RTOL)
    assert _FP8_LINE in stderr
    assert bool(_bf16_kernels(kernels)) == converts
    graphs = _converted_graphs(tmp_path)
    assert (_types(graphs).get("MatMul") == "bfloat16") == converts
    # Only the full list (the bfloat16 pass) converts the ReLU; the fp8 pass's basic list not.
    relu = [t for n, t in _types(graphs).items() if n == "Relu"]
    assert relu == (["bfloat16"] if bf16 else ["float32"] if converts else [])
    if bf16 == "relu_only":
        assert [_types([g]).get("MatMul") for g in graphs] == ["float32", "bfloat16"]
        names = [n.name for n in graphs[-1].node]
        assert len(names) == len(set(names)), sorted(names)


# A session with two KVU devices: the converted MatMul stays on the device it was placed on.
def test_converted_nodes_keep_their_device(tmp_path):
    body = """
    tf.compat.v1.disable_eager_execution()
    a_value = values([4, 8], 1)
    g = tf.Graph()
    with g.as_default():
        a = tf.compat.v1.placeholder(tf.float32, [4, 8])
        with tf.device("/device:KVU:1"):
            m = tf.matmul(a, a, transpose_b=True, name="mm")
    config = tf.compat.v1.ConfigProto(allow_soft_placement=False, device_count={"KVU": 2})
    before = device_counters(sys.argv[2]).launches
    with tf.compat.v1.Session(graph=g, config=config) as s:
        got = s.run(m, {a: a_value})
    launches = device_counters(sys.argv[2]).launches - before
    print(json.dumps({"got": got.tolist(), "want": (a_value @ a_value.T).tolist(),
                      "launches": launches}))
    """
    got, kernels, _ = _run(tmp_path, body, {"TF_BF16_CONVERSION": "basic"})
    assert got["launches"] > 0 and "gemm" in kernels and "cast_f32_to_bf16" in kernels, kernels
    np.testing.assert_allclose(got["got"], got["want"], rtol=_RTOL, atol=_RTOL)
    graphs = _converted_graphs(tmp_path)
    assert _types(graphs).get("mm") == "bfloat16"
    devices = {n.name: n.device for g in graphs for n in g.node
               if n.name == "mm" or n.op == "Cast"}
    assert len(devices) >= 2 and all(d.endswith("/device:KVU:1") for d in devices.values()), \
        devices


# ---- determinism --------------------------------------------------------------------------------

def test_the_same_graph_gets_the_same_casts_in_every_process(tmp_path):
    dumps = []
    for run in ("first", "second"):
        where = tmp_path / run
        where.mkdir()
        got, _, _ = _run(where, _LISTS, {"TF_BF16_CONVERSION": "1"})
        assert got["first"]["got"][0] == "ok", got["first"]["got"]
        paths = sorted((where / "dumps").glob("kavero_convert_to_*.pbtxt"))
        assert len(paths) == 3, paths
        dumps.append([p.read_text() for p in paths])
    assert dumps[0] == dumps[1]
    assert "/fp32_to_bf16_cast_" in dumps[0][-1] and "/bf16_to_fp32_cast_" in dumps[0][-1]


# ---- the scoped allocator ----------------------------------------------------------------------

_SCOPED = """
sys.path.insert(0, sys.argv[3])
import kvu_functions as kf
with kf.clustering_off():
    got = outcome(lambda: [v.tolist() for v in kf.run_graph(
        kf._scoped_allocator_graph(), ["sa:0"], grappler=False)])
print(json.dumps({"first": got}))
"""


@pytest.mark.parametrize("setting,elements,error", [
    ("0", 32, None),
    # Two fields of 16 bfloat16 values, each starting on a 64-byte boundary: 96 bytes.
    ("full", 48, None),
    ("only_scoped_allocator", None, "Inconsistent bfloat16 conversion lists"),
])
def test_scoped_allocator_follows_the_active_lists(tmp_path, setting, elements, error):
    if setting == "only_scoped_allocator":
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"allowlist": ["_ScopedAllocator"]}))
        setting = str(path)
    script = _PRELUDE + COUNTERS_PRELUDE + textwrap.dedent(_SCOPED)
    out = run_python(script, _plugin(), runtime_path(), pathlib.Path(__file__).parent,
                     env={"TF_BF16_CONVERSION": setting}, cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])["first"]
    if error:
        assert got[:2] == ["error", "FailedPreconditionError"], got
        assert error in got[2]
    else:
        assert got[0] == "ok", got
        assert len(got[1][0]) == elements
