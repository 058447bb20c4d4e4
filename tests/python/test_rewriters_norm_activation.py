"""The GELU, fused batch norm, Euclidean norm and power rewrites in real TensorFlow: graph-mode
steps with their gradients on KVU (soft placement off) against the same steps on the CPU, with
auto-clustering on and off.

A rewrite shows as its op on the accelerator's nodes in the graph dumps (after the
"post_placement" matcher for GELU, in the dumps of POST_REWRITE_FOR_EXEC phases 6 to 29 for the
others) and, for the device's own ops, as their node kinds in the stand-in's trace. A declined
rewrite leaves none. Each case runs a process of its own: the dump directory and the trace
belong to the process.
"""
import json
import re
import textwrap

import numpy as np
import pytest

from conftest import run_python

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1", "TF_ENABLE_PATTERN_MATCHER": "1"}}

_PRELUDE = """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
FORM = sys.argv[2]
KVU, CPU = "/device:KVU:0", "/device:CPU:0"

def report(run):
    # KVU first: its graphs are dumped first.
    out = {}
    for name, device in (("kvu", KVU), ("cpu", CPU)):
        with tf.device(device):
            values, devices = run()
        out[name] = [np.asarray(v, np.float32).tolist() for v in values]
        out[name + "_devices"] = devices
    print(json.dumps(out))
"""

_NODE = re.compile(r'^node \{\n  name: "([^"]*)"\n  op: "([^"]*)"\n(?:  input: .*\n)*'
                   r'  device: "([^"]*)"\n', re.M)


class _Graphs:
    """The accelerator's nodes in the dumps of the process: (dump name, node name, op, node
    text)."""

    def __init__(self, directory):
        self.nodes = []
        for path in sorted(directory.iterdir()):
            text = path.read_text(errors="replace")
            starts = [m.start() for m in _NODE.finditer(text)] + [len(text)]
            for m, end in zip(_NODE.finditer(text), starts[1:]):
                if m.group(3).endswith("KVU:0"):
                    self.nodes.append((path.name, m.group(1), m.group(2), text[m.start():end]))

    def of_op(self, op, dump):
        return [n for n in self.nodes if n[2] == op and re.match(dump, n[0])]

    def named(self, name, dump):
        return [n for n in self.nodes if n[1] == name and re.match(dump, n[0])]


_POST_PLACEMENT = r"kavero_POST_PLACEMENT_02_PatternMatcherPostPlacement"
_BEFORE_BF16 = r"kavero_POST_REWRITE_FOR_EXEC_06_PatternMatcherBeforeBF16"
_LAST_BEFORE_MARKER = r"kavero_POST_REWRITE_FOR_EXEC_29_"


def _run(plugin, tmp_path, body, form, clustering, env=None):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    trace = tmp_path / "trace.txt"
    full_env = dict(_CLUSTERING[clustering], TF_DUMP_GRAPH_PREFIX=str(dumps),
                    KVUSIM_TRACE=str(trace), TF_CPP_MIN_LOG_LEVEL="2", **(env or {}))
    out = run_python(_PRELUDE + textwrap.dedent(body), plugin, form, env=full_env, cwd=tmp_path,
                     timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert all(d.endswith("KVU:0") for d in result["kvu_devices"]), result["kvu_devices"]
    return result, _Graphs(dumps), trace.read_text()


def _node_kinds(trace):
    """The kernels of the nodes the stand-in created."""
    return set(re.findall(r"crvNodeCreate.*?\((\w+)\)", trace))


def _assert_equal_to_cpu(result, rtol, atol):
    assert len(result["kvu"]) == len(result["cpu"])
    for i, (kvu, cpu) in enumerate(zip(result["kvu"], result["cpu"])):
        np.testing.assert_allclose(kvu, cpu, rtol=rtol, atol=atol, err_msg=f"value {i}")


# ---- GELU ---------------------------------------------------------------------------------------
# Three SGD steps of Dense(16, activation) -> Dense(1) with the same starting weights on both
# devices; the values are the three losses and the final weights.
_GELU = """
def written(sqrt_2_over_pi=0.7978845608028654, coefficient=0.044715):
    return lambda x: x * (0.5 * (1.0 + tf.tanh(
        sqrt_2_over_pi * (x + coefficient * tf.pow(x, 3.0)))))

ACTIVATION = {
    "written": written(),
    "written_none_batch": written(),
    "coefficient_0.05": written(coefficient=0.05),
    "sqrt_2_over_pi_0.8": written(sqrt_2_over_pi=0.8),
    "nn_gelu_tanh": lambda x: tf.nn.gelu(x, approximate=True),
    "nn_gelu_erf": lambda x: tf.nn.gelu(x, approximate=False),
    "keras_gelu": "gelu",
}[FORM]
init = np.random.RandomState(5)
x_value = init.uniform(-2, 2, (8, 12)).astype(np.float32)
weights = [init.uniform(-0.5, 0.5, shape).astype(np.float32)
           for shape in ((12, 16), (16,), (16, 1), (1,))]

def run():
    hidden = tf.keras.layers.Dense(16, activation=ACTIVATION, name="hidden")
    head = tf.keras.layers.Dense(1, name="head")
    hidden.build((None, 12))
    head.build((None, 16))
    hidden.set_weights(weights[:2])
    head.set_weights(weights[2:])
    variables = hidden.trainable_variables + head.trainable_variables
    x = tf.constant(x_value)
    # A batch of unknown size: the gradient's broadcasts stay in the graph.
    batch = None if FORM.endswith("none_batch") else 8

    @tf.function(input_signature=[tf.TensorSpec([batch, 12], tf.float32)])
    def step(x):
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean(tf.square(head(hidden(x)) - 0.5))
        for v, g in zip(variables, tape.gradient(loss, variables)):
            v.assign_sub(0.1 * g)
        return loss

    losses = [step(x) for _ in range(3)]
    return losses + [v.value() for v in variables], [t.device for t in losses] + [
        v.handle.device for v in variables]

report(run)
"""

_GELU_FORMS = [  # form, rewritten ("forward": the forward only; None: either way)
    ("written", True),
    ("written_none_batch", "forward"),
    ("coefficient_0.05", False),
    ("sqrt_2_over_pi_0.8", False),
    ("nn_gelu_tanh", None),
    ("nn_gelu_erf", None),
    ("keras_gelu", None),
]


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
@pytest.mark.parametrize("form,rewritten", _GELU_FORMS, ids=[f[0] for f in _GELU_FORMS])
def test_gelu_training_steps(plugin, tmp_path, form, rewritten, clustering):
    result, graphs, trace = _run(plugin, tmp_path, _GELU, form, clustering)
    _assert_equal_to_cpu(result, rtol=2e-5, atol=1e-6)
    forward = graphs.of_op("KaveroGelu", _POST_PLACEMENT)
    gradient = graphs.of_op("KaveroGeluGrad", _POST_PLACEMENT)
    kinds = _node_kinds(trace)
    if rewritten is True:
        assert len(forward) == 1 and len(gradient) == 1, (forward, gradient)
        for node in forward + gradient:
            assert re.search(r'key: "approximate"\n\s*value \{\n\s*b: true', node[3]), node[3]
        assert {"gelu_fwd_f32", "gelu_bwd_f32"} <= kinds, sorted(kinds)
    elif rewritten == "forward":
        assert len(forward) == 1, forward
        assert "gelu_fwd_f32" in kinds, sorted(kinds)
    elif rewritten is False:
        assert not forward and not gradient, (forward, gradient)
        assert not {k for k in kinds if k.startswith("gelu_")}, sorted(kinds)


@pytest.mark.expects_cpu_fallback(reason="KVUSIM_FAIL_COMPILE refuses the fused op's recipe")
def test_gelu_forced_to_the_host_trains_like_the_cpu(plugin, tmp_path):
    # The device refuses the recipe of the cluster holding the fused op; the fallback runtime
    # runs the cluster on the host through the op's host road, and the steps equal the CPU's.
    result, graphs, _ = _run(plugin, tmp_path, _GELU, "written", "on",
                             env={"KVUSIM_FAIL_COMPILE": "gelu_fwd_*"})
    _assert_equal_to_cpu(result, rtol=2e-5, atol=1e-6)
    assert len(graphs.of_op("KaveroGelu", _POST_PLACEMENT)) == 1


# ---- Fused batch norm ----------------------------------------------------------------------------
# The outputs and the gradients of a sum of their squares with respect to x, scale and offset.
_BATCH_NORM = """
init = np.random.RandomState(5)
x_value = init.uniform(0.5, 2, (2, 4, 4, 3)).astype(np.float32)
scale_value = init.uniform(0.5, 1.5, (3,)).astype(np.float32)
offset_value = init.uniform(-0.5, 0.5, (3,)).astype(np.float32)

def batch_norm(x, scale, offset):
    if FORM == "keras_layer_training":
        # Scale and offset are the layer's own; it also updates its moving averages.
        return [layer(x, training=True), layer.moving_mean.value(), layer.moving_variance.value()]
    if FORM == "v1_training":
        return tf.raw_ops.FusedBatchNorm(x=x, scale=scale, offset=offset, mean=[], variance=[],
                                         is_training=True)[:3]
    if FORM == "v3_training":
        return tf.compat.v1.nn.fused_batch_norm(x, scale, offset, is_training=True)
    if FORM == "v3_running_average":
        return tf.compat.v1.nn.fused_batch_norm(x, scale, offset, mean=offset, variance=scale,
                                                is_training=True, exponential_avg_factor=0.9)
    return tf.compat.v1.nn.fused_batch_norm(x, scale, offset, mean=offset, variance=scale,
                                            is_training=False)

def run():
    global layer
    args = [tf.constant(v) for v in (x_value, scale_value, offset_value)]
    layer = tf.keras.layers.BatchNormalization(gamma_initializer=tf.constant_initializer(
        scale_value), beta_initializer=tf.constant_initializer(offset_value))
    layer.build(x_value.shape)

    @tf.function
    def step(*args):
        with tf.GradientTape() as tape:
            tape.watch(args)
            outs = list(batch_norm(*args))
            loss = tf.add_n([tf.reduce_sum(t * t) for t in outs])
        return outs + list(tape.gradient(loss, args, unconnected_gradients="zero"))

    outs = step(*args)
    return outs, [t.device for t in outs]

report(run)
"""

_BATCH_NORM_FORMS = [  # form, the forward op and the gradient op on KVU after the matcher
    ("v1_training", "FusedBatchNormV2", "FusedBatchNormGradV2"),
    ("v3_training", "KaveroFusedBatchNormV3", "FusedBatchNormGradV3"),
    ("v3_running_average", "FusedBatchNormV3", "FusedBatchNormGradV3"),
    ("v3_inference", "FusedBatchNormV3", "FusedBatchNormGradV3"),
    # Keras' factor is 1 - momentum: a running average.
    ("keras_layer_training", "FusedBatchNormV3", "FusedBatchNormGradV3"),
]
_BATCH_NORM_OPS = {"FusedBatchNorm", "FusedBatchNormV2", "FusedBatchNormV3",
                   "KaveroFusedBatchNormV3", "FusedBatchNormGrad", "FusedBatchNormGradV2",
                   "FusedBatchNormGradV3"}


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
@pytest.mark.parametrize("form,forward,gradient", _BATCH_NORM_FORMS,
                         ids=[f[0] for f in _BATCH_NORM_FORMS])
def test_fused_batch_norm(plugin, tmp_path, form, forward, gradient, clustering):
    result, graphs, trace = _run(plugin, tmp_path, _BATCH_NORM, form, clustering)
    _assert_equal_to_cpu(result, rtol=1e-5, atol=2e-5)
    for dump in (_BEFORE_BF16, _LAST_BEFORE_MARKER):
        ops = {n[2] for n in graphs.nodes if re.match(dump, n[0])} & _BATCH_NORM_OPS
        assert ops == {forward, gradient}, (dump, ops)
    # The batch norm itself ran on the device.
    assert any(k.startswith("batch_norm_") for k in _node_kinds(trace)), sorted(
        _node_kinds(trace))


# ---- Euclidean norm ------------------------------------------------------------------------------
# TensorFlow's graph optimizer turns x * x into a square; with its arithmetic stage off the
# product reaches the matcher as written.
_NORM = """
if FORM.endswith("_unoptimized"):
    tf.config.optimizer.set_experimental_options({"arithmetic_optimization": False})
init = np.random.RandomState(5)
x_value = init.uniform(0.25, 2, (2, 4, 4, 3)).astype(np.float32)

def norm(x):
    if FORM == "square":
        return tf.sqrt(tf.reduce_sum(tf.square(x), axis=[1, 2]))
    if FORM.startswith("product"):
        return tf.sqrt(tf.reduce_sum(x * x, axis=3, keepdims=True))
    return tf.sqrt(tf.reduce_sum(x * tf.abs(x), axis=3))

def run():
    @tf.function
    def step(x):
        with tf.GradientTape() as tape:
            tape.watch(x)
            y = norm(x)
            loss = tf.reduce_sum(y * y * y)
        return [y, tape.gradient(loss, x)]

    outs = step(tf.constant(x_value))
    return outs, [t.device for t in outs]

report(run)
"""

_NORM_FORMS = [("square", True), ("product", True), ("product_unoptimized", True),
               ("not_squares", False)]


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
@pytest.mark.parametrize("form,rewritten", _NORM_FORMS, ids=[f[0] for f in _NORM_FORMS])
def test_euclidean_norm(plugin, tmp_path, form, rewritten, clustering):
    result, graphs, trace = _run(plugin, tmp_path, _NORM, form, clustering)
    _assert_equal_to_cpu(result, rtol=1e-5, atol=1e-6)
    for dump in (_BEFORE_BF16, _LAST_BEFORE_MARKER):
        assert bool(graphs.of_op("EuclideanNorm", dump)) == rewritten, dump
        assert bool(graphs.of_op("Sqrt", dump)) != rewritten, dump
    if rewritten:
        assert "reduce_sum_square_fwd_f32" in _node_kinds(trace), sorted(_node_kinds(trace))


# ---- Power expansion -----------------------------------------------------------------------------
# TensorFlow's own graph optimizer turns most constant powers into other ops before the matcher
# sees them; with its arithmetic stage off the "Pow" reaches the matcher as the model wrote it.
_POWER = """
tf.config.optimizer.set_experimental_options({"arithmetic_optimization": False})
init = np.random.RandomState(5)
x_value = init.uniform(0.25, 3, (4, 6)).astype(np.float32)

def run():
    @tf.function
    def step(x):
        with tf.GradientTape() as tape:
            tape.watch(x)
            # A one-element exponent of higher rank broadcasts the result to its rank.
            exponent = tf.constant([[[2.0]]]) if FORM == "2_of_rank_3" else float(FORM)
            y = tf.pow(x, exponent, name="power")
            loss = tf.reduce_sum(y * y)
        return [y, tape.gradient(loss, x)]

    outs = step(tf.constant(x_value))
    return outs, [t.device for t in outs]

report(run)
"""

_POWERS = [  # exponent, what replaces the model's power (None: the power stays)
    ("-2", "Mul"), ("-1", "Reciprocal"), ("-0.5", "Reciprocal"), ("1", "Identity"),
    ("2", "Mul"), ("3", "Mul"), ("0.5", None), ("2_of_rank_3", None),
]


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
@pytest.mark.parametrize("exponent,replaced_by", _POWERS, ids=[p[0] for p in _POWERS])
def test_power_expansion(plugin, tmp_path, exponent, replaced_by, clustering):
    result, graphs, _ = _run(plugin, tmp_path, _POWER, exponent, clustering)
    _assert_equal_to_cpu(result, rtol=1e-6, atol=0)
    kept = graphs.named("power", _BEFORE_BF16)
    if replaced_by is None:
        assert [n[2] for n in kept] == ["Pow"], kept
        return
    assert not kept, kept
    # The node that took over the power's readers is named after it.
    takers = [n for n in graphs.nodes if re.match(_BEFORE_BF16, n[0])
              and n[1].startswith("power/") and n[2] == replaced_by]
    assert takers, [n[:3] for n in graphs.nodes if n[1].startswith("power/")]
