"""Layer normalization on KVU through the pattern matcher: Keras' LayerNormalization in a
Dense-LN-Dense model and hand-written normalizations, trained for three SGD steps in a
tf.function on KVU (soft placement off) and on the CPU in one process, with equal results.

A rewrite shows as the fused op in the dumps of the "pre_bf16" stage onwards and as the stand-in's
"layer_norm_fwd_"/"layer_norm_bwd_" nodes in KVUSIM_TRACE; a declined one shows neither. Each case
runs a process of its own: the dump directory and the trace belong to the process.
"""
import json
import re
import textwrap

import numpy as np
import pytest

from conftest import plugin_path, run_python

_CHILD = textwrap.dedent(
    r"""
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    case = json.loads(sys.argv[2])

    def layer_model(batch):
        inp = tf.keras.Input((6, 8), batch_size=batch)
        h = tf.keras.layers.Dense(8)(inp)
        h = tf.keras.layers.LayerNormalization(**case.get("ln", {}))(h)
        out = tf.keras.layers.Dense(3)(h)
        with tf.device("/device:CPU:0"):
            return tf.keras.Model(inp, out)  # its int64 counters have CPU kernels only

    def transformer_block(batch):
        # Attention and a GELU feed-forward, each followed by a residual layer norm.
        layers = tf.keras.layers
        inp = tf.keras.Input((6, 8), batch_size=batch)
        att = layers.MultiHeadAttention(num_heads=2, key_dim=4)(inp, inp)
        h = layers.LayerNormalization(epsilon=1e-6)(inp + att)
        ff = layers.Dense(8)(tf.nn.gelu(layers.Dense(16)(h), approximate=True))
        out = layers.LayerNormalization(epsilon=1e-6)(h + ff)
        with tf.device("/device:CPU:0"):
            return tf.keras.Model(inp, out)

    class Written(tf.Module):
        # A product by a dense matrix, then a normalization written out with gamma and beta.
        def __init__(self):
            dense = np.random.RandomState(4).uniform(-1, 1, (8, 8))
            self.dense = tf.Variable(dense, dtype=tf.float32)
            self.gamma = tf.Variable(np.linspace(0.5, 1.5, 8), dtype=tf.float32)
            self.beta = tf.Variable(np.linspace(-0.2, 0.3, 8), dtype=tf.float32)
        def __call__(self, x):
            return self.normalize(tf.einsum("btd,de->bte", x, self.dense))

    class BatchNormChain(Written):
        # The fused-batch-norm layer norm, with what the case varies.
        def normalize(self, h):
            shape = tf.shape(h)
            r = tf.reshape(h, [1, 24, 8, 1])
            scale = tf.fill([24], case.get("scale", 1.0))
            offset = tf.zeros([24])
            if case.get("training", True):
                y, _, _ = tf.compat.v1.nn.fused_batch_norm(
                    r, scale, offset, epsilon=0.001, data_format="NCHW")
            else:
                y, _, _ = tf.compat.v1.nn.fused_batch_norm(
                    r, scale, offset, mean=tf.zeros([24]), variance=tf.ones([24]),
                    epsilon=0.001, data_format="NCHW", is_training=False)
            gamma = tf.constant(np.linspace(0.5, 1.5, 8), tf.float32) if case.get("const_gamma") \
                else self.gamma
            return tf.reshape(y, shape) * gamma + self.beta

    class MomentsNorm(Written):
        # Mean and variance over the axes the case gives.
        def normalize(self, h):
            mean_axes, variance_axes = case["moments_axes"]
            mean = tf.reduce_mean(h, mean_axes, keepdims=True)
            variance = tf.reduce_mean(tf.math.squared_difference(h, mean), variance_axes,
                                      keepdims=True)
            return tf.nn.batch_normalization(h, mean, variance, self.beta, self.gamma, 1e-6)

    def run(device):
        tf.keras.utils.set_random_seed(1)
        with tf.device(device):
            if case.get("chain"):
                model = BatchNormChain()
            elif case.get("moments_axes"):
                model = MomentsNorm()
            elif case.get("transformer"):
                model = transformer_block(case.get("batch"))
            else:
                model = layer_model(case.get("batch"))
            if isinstance(model, tf.keras.Model):
                init = np.random.RandomState(5)
                model.set_weights([init.uniform(-1, 1, w.shape).astype(np.float32)
                                   for w in model.get_weights()])
            x = tf.constant(np.random.RandomState(2).uniform(-2, 2, (4, 6, 8)), tf.float32)
            t = tf.constant(np.random.RandomState(3).uniform(-1, 1, (4, 6, 8)), tf.float32)

            # A None batch reaches the graph only through the function's signature.
            spec = tf.TensorSpec([case.get("batch", 4), 6, 8], tf.float32)

            @tf.function(input_signature=[spec, spec])
            def step(x, t):
                with tf.GradientTape() as tape:
                    out = model(x)
                    loss = tf.reduce_mean(tf.square(out[..., :3] - t[..., :3]))
                variables = model.trainable_variables
                wanted = variables + [out] if case.get("sum_grad") else variables
                grads = tape.gradient(loss, wanted)
                for v, g in zip(variables, grads):  # SGD, without an int64 step counter
                    if g is not None:
                        v.assign_sub(0.1 * g)
                # A sum of the upstream gradient over every axis, beside the layer's own sums.
                extra = tf.reduce_sum(grads[-1]) if case.get("sum_grad") else tf.constant(0.0)
                return loss, extra, out

            results = [step(x, t) for _ in range(3)]
        return {"loss": [float(r[0]) for r in results], "extra": [float(r[1]) for r in results],
                "device": results[-1][2].device,
                "weights": [v.numpy().astype(np.float32).tolist()
                            for v in model.trainable_variables]}

    print("RESULT " + json.dumps({"kvu": run("/device:KVU:0"), "cpu": run("/device:CPU:0")}))
    """
)

_REWRITE_DUMP = re.compile(r"kavero_POST_REWRITE_FOR_EXEC_(\d+)_")


def _run(tmp_path, case, env=None):
    dumps, trace = tmp_path / "dumps", tmp_path / "trace.log"
    dumps.mkdir()
    child_env = {"TF_DUMP_GRAPH_PREFIX": str(dumps), "KVUSIM_TRACE": str(trace),
                 "TF_CPP_MIN_LOG_LEVEL": "2"}
    child_env.update(env or {})
    done = run_python(_CHILD, plugin_path(), json.dumps(case), env=child_env, cwd=tmp_path,
                      timeout=600)
    assert done.returncode == 0, done.stderr[-6000:]
    line = next(x for x in done.stdout.splitlines() if x.startswith("RESULT "))
    result = json.loads(line[len("RESULT "):])
    ops = set()
    for dump in dumps.iterdir():
        m = _REWRITE_DUMP.match(dump.name)
        if m and 6 <= int(m.group(1)) <= 29:
            ops |= set(re.findall(r'op: "(Kavero\w*)"', dump.read_text(errors="replace")))
    assert any(_REWRITE_DUMP.match(d.name) for d in dumps.iterdir()), "no rewrite-stage dumps"
    kernels = set(re.findall(r" api node (\S+) ", trace.read_text(errors="replace")))
    return result, ops, kernels


def _assert_equal_to_cpu(result, rtol=2e-5, atol=2e-6):
    kvu, cpu = result["kvu"], result["cpu"]
    assert "KVU:0" in kvu["device"] and "CPU:0" in cpu["device"], (kvu["device"], cpu["device"])
    np.testing.assert_allclose(kvu["loss"], cpu["loss"], rtol=rtol, atol=atol)
    np.testing.assert_allclose(kvu["extra"], cpu["extra"], rtol=rtol, atol=atol)
    for got, want in zip(kvu["weights"], cpu["weights"]):
        np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)


# Auto-clustering on (the default) and off; the matcher, off with it by default, stays on.
_CLUSTERING = {"clustered": {}, "not_clustered": {"TF_DISABLE_VORUDE": "1",
                                                  "TF_ENABLE_PATTERN_MATCHER": "1"}}
_LAYER_NORM_OPS = {"KaveroLayerNorm", "KaveroLayerNormV2", "KaveroLayerNormGrad",
                   "KaveroLayerNormGradV2"}

_FUSED = [  # name, case, the fused ops both directions create
    ("default_epsilon", {"ln": {}}, {"KaveroLayerNormV2", "KaveroLayerNormGradV2"}),
    ("epsilon_1e-6", {"ln": {"epsilon": 1e-6}}, {"KaveroLayerNorm", "KaveroLayerNormGrad"}),
    # The batch-norm chain the rows left alone below vary.
    ("chain_written_out", {"chain": True}, {"KaveroLayerNormV2", "KaveroLayerNormGradV2"}),
    # Without tf.nn.moments' StopGradient its gradient takes another form: the forward half fuses.
    ("moments_written_out", {"moments_axes": [[2], [2]]}, {"KaveroLayerNorm"}),
    # Two normalized axes: gamma and beta of shape [6, 8]; the gradient's form does not match.
    ("two_axes_epsilon_1e-6", {"ln": {"epsilon": 1e-6, "axis": [1, 2]}}, {"KaveroLayerNorm"}),
    # TensorFlow's own GELU is not the form the GELU rewriters take; attention's softmax gradient
    # and both layer norms fuse.
    ("transformer_block", {"transformer": True},
     {"KaveroLayerNorm", "KaveroLayerNormGrad", "KaveroSoftmaxGrad"}),
]


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
@pytest.mark.parametrize("name,case,fused", _FUSED, ids=[c[0] for c in _FUSED])
def test_layer_norm_fuses_and_trains_as_on_cpu(tmp_path, name, case, fused, clustering):
    result, ops, kernels = _run(tmp_path, case, env=_CLUSTERING[clustering])
    _assert_equal_to_cpu(result)
    assert fused <= ops, ops
    assert any(k.startswith("layer_norm_fwd_") for k in kernels), kernels
    gradient_fused = any(op.startswith("KaveroLayerNormGrad") for op in fused)
    assert any(k.startswith("layer_norm_bwd_") for k in kernels) == gradient_fused, kernels


_DECLINED = [  # name, case
    # A middle axis: the fused ops normalize trailing axes only.
    ("axis_1_of_rank_3", {"ln": {"axis": 1}}),
    ("two_axes_default_epsilon", {"ln": {"axis": [1, 2]}}),
    ("chain_scale_2", {"chain": True, "scale": 2.0}),
    ("chain_inference_batch_norm", {"chain": True, "training": False}),
    # gamma is no variable read: the gradient rewriter would not take the gradient.
    ("chain_unmatched_gradient", {"chain": True, "const_gamma": True}),
    ("variance_over_another_axis", {"moments_axes": [[2], [1]]}),
    # bfloat16 statistics: the fused ops hand out float ones.
    ("bfloat16_moments", {"ln": {"epsilon": 1e-6, "dtype": "bfloat16"}}),
]


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
@pytest.mark.parametrize("name,case", _DECLINED, ids=[c[0] for c in _DECLINED])
def test_normalizations_the_fused_ops_cannot_serve_stay(tmp_path, name, case, clustering):
    result, ops, kernels = _run(tmp_path, case, env=_CLUSTERING[clustering])
    tolerance = 2e-2 if "bfloat16" in name else 1e-4
    _assert_equal_to_cpu(result, rtol=tolerance, atol=tolerance / 10)
    assert not ops & _LAYER_NORM_OPS, ops
    assert not any(k.startswith("layer_norm_") for k in kernels), kernels


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_another_sum_of_the_upstream_gradient_keeps_its_value(tmp_path, clustering):
    result, ops, _ = _run(tmp_path, {"ln": {}, "sum_grad": True}, env=_CLUSTERING[clustering])
    _assert_equal_to_cpu(result)
    assert "KaveroLayerNormGradV2" in ops, ops


_NONE_BATCH = [  # name, case, the fused ops, the layer-norm ops that must not appear
    # The V2 layer norm declines (its parameters are Fills of the runtime batch), and the device's
    # batch norm takes the FusedBatchNormV3.
    ("default_epsilon", {"ln": {}}, {"KaveroFusedBatchNormV3"}, _LAYER_NORM_OPS),
    # The gradients sum over broadcast axes of unknown size and do not match; the moments form
    # still fuses its forward half.
    ("epsilon_1e-6", {"ln": {"epsilon": 1e-6}}, {"KaveroLayerNorm"},
     {"KaveroLayerNormGrad", "KaveroLayerNormV2", "KaveroLayerNormGradV2"}),
    ("transformer_block", {"transformer": True}, {"KaveroLayerNorm", "KaveroSoftmaxGrad"},
     {"KaveroLayerNormGrad", "KaveroLayerNormV2", "KaveroLayerNormGradV2"}),
]


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
@pytest.mark.parametrize("name,case,fused,absent", _NONE_BATCH, ids=[c[0] for c in _NONE_BATCH])
def test_none_batch_trains_as_on_cpu(tmp_path, name, case, fused, absent, clustering):
    result, ops, _ = _run(tmp_path, dict(case, batch=None), env=_CLUSTERING[clustering])
    _assert_equal_to_cpu(result)
    assert fused <= ops, ops
    assert not ops & absent, ops


def test_matcher_off_trains_the_same(tmp_path):
    result, ops, _ = _run(tmp_path, {"ln": {}}, env={"TF_ENABLE_PATTERN_MATCHER": "0"})
    _assert_equal_to_cpu(result)
    assert not ops & {"KaveroLayerNormV2", "KaveroLayerNormGradV2"}, ops


@pytest.mark.expects_cpu_fallback(reason="KVUSIM_FAIL_COMPILE refuses the fused op's recipe")
def test_fused_op_forced_to_the_host_trains_like_the_cpu(tmp_path):
    # The device refuses the recipe of the cluster holding the fused ops; the fallback runtime
    # runs it on the host through their host roads, and the steps equal the CPU's.
    result, ops, _ = _run(tmp_path, {"ln": {}}, env={"KVUSIM_FAIL_COMPILE": "layer_norm_fwd_*"})
    _assert_equal_to_cpu(result)
    assert {"KaveroLayerNormV2", "KaveroLayerNormGradV2"} <= ops, ops
