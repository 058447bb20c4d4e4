"""The device's fused GELU, normalization, sum, sparse-segment-gradient and padded-convolution
ops on the host.

Each row is a cluster graph of fused ops, built the way test_host_fallback.py builds its
clusters, and runs twice in fresh interpreters with soft placement off: forced onto the host
(TF_CPU_RUNTIME_FALLBACK=force), where the host rewrite turns the fused ops into standard ops and
nothing is launched on the device, and on KVU without forcing, where the stand-in runs them.
Both runs must equal TensorFlow's CPU formula, computed in the same interpreter from the same
(bfloat16-rounded) inputs: within 4 float32 ulps of each output's largest magnitude in float32,
within the bfloat16 rounding bound in bfloat16.
"""
import numpy as np
import pytest

from conftest import assert_bfloat16_within, expect_cpu_fallback, scenario_result
from test_host_fallback import _CLUSTERS, _run

_FUSED = """
from tensorflow.core.framework import attr_value_pb2, function_pb2

def attr(value):
    a = attr_value_pb2.AttrValue()
    if isinstance(value, tf.DType):
        a.type = value.as_datatype_enum
    elif isinstance(value, bool):
        a.b = value
    elif isinstance(value, int):
        a.i = value
    elif isinstance(value, float):
        a.f = value
    elif isinstance(value, list):
        a.list.i.extend(value)
    elif isinstance(value, str):
        a.s = value.encode()
    else:
        a.tensor.CopyFrom(tf.make_tensor_proto(value))
    return a

class Fused:
    # A cluster function: its inputs [(name, dtype)], nodes [(name, op, inputs, attrs)] and
    # outputs [(source "node:arg:index", dtype)].
    def __init__(self, name, inputs, nodes, outputs):
        self.function_def = fdef = function_pb2.FunctionDef()
        fdef.signature.name = name
        for arg, dtype in inputs:
            fdef.signature.input_arg.add(name=arg, type=dtype.as_datatype_enum)
        for i, (source, dtype) in enumerate(outputs):
            fdef.signature.output_arg.add(name="out%d" % i, type=dtype.as_datatype_enum)
            fdef.ret["out%d" % i] = source
        for node_name, op, node_inputs, attrs in nodes:
            node = fdef.node_def.add(name=node_name, op=op)
            node.input.extend(node_inputs)
            for key, value in attrs.items():
                node.attr[key].CopyFrom(attr(value))

def run_cluster(name, inputs, nodes, outputs, feeds, want):
    # Runs the fused ops as cluster `name`; returns its outputs as float32 next to `want`.
    sess = session(cluster_graph(Fused(name, inputs, nodes, outputs), inputs, name=name))
    fed = {arg + ":0": np.asarray(feeds[arg]).astype(dtype.as_numpy_dtype)
           for arg, dtype in inputs}
    before = launches()
    got = sess.run(["%s:%d" % (name, i) for i in range(len(outputs))], fed)
    return {"got": [np.asarray(g, np.float32).tolist() for g in got],
            "shapes": [list(np.shape(g)) for g in got],
            "want": [np.asarray(w, np.float32).tolist() for w in want],
            "dtypes": [dtype.name for _, dtype in outputs],
            "launches": launches() - before}

def values(shape, shift=0, scale=1.0):
    pool = np.array([1.5, -2.25, 0.75, 3.0, -0.5, 2.0, -1.25, 0.25, 1.75, -3.0, 0.5])
    n = int(np.prod(shape))
    return (scale * pool[(np.arange(n) * 7 + shift) % len(pool)]).reshape(shape)

def rounded(x, dtype):
    # The inputs as the cluster sees them: rounded to `dtype`, in float32.
    return np.asarray(x).astype(dtype.as_numpy_dtype).astype(np.float32)

def on_cpu(f):
    with tf.device(CPU):
        return [np.asarray(v) for v in f()]

def gelu_row(name, approximate, dtype):
    x = np.array([-2.0, -0.5, 0.0, 1.0, 3.0, 0.75, -1.5, 2.5])
    g = values([8], 3)
    attrs = {"T": dtype, "approximate": approximate}
    nodes = [("fwd", "KaveroGelu", ["x"], attrs),
             ("bwd", "KaveroGeluGrad", ["g", "x", "fwd:tanh:0"], attrs)]
    def want():
        xt = tf.constant(rounded(x, dtype))
        with tf.GradientTape() as tape:
            tape.watch(xt)
            y = tf.nn.gelu(xt, approximate=approximate)
        return [y, tape.gradient(y, xt, output_gradients=tf.constant(rounded(g, dtype)))]
    return run_cluster(name, [("x", dtype), ("g", dtype)], nodes,
                       [("fwd:output:0", dtype), ("bwd:grad_output:0", dtype)],
                       {"x": x, "g": g}, on_cpu(want))

EPSILON = 0.01

def layer_norm_reference(x, beta, gamma, dy, axes):
    # y, mean, 1/sqrt(var + eps) over `axes` (kept), and the gradients of y for dy.
    def f():
        xt, bt, gt = (tf.constant(v) for v in (x, beta, gamma))
        with tf.GradientTape() as tape:
            tape.watch([xt, bt, gt])
            mean, var = tf.nn.moments(xt, axes, keepdims=True)
            istd = tf.math.rsqrt(var + EPSILON)
            y = (xt - mean) * istd * gt + bt
        return [y, mean, istd] + tape.gradient(y, [xt, bt, gt], output_gradients=tf.constant(dy))
    return on_cpu(f)

def layer_norm_row(name, dtype, shape, first_axis):
    x = rounded(values(shape, 0, 1.0) + 0.5, dtype)
    dy = rounded(values(shape, 5, 0.5), dtype)
    norm = list(range(first_axis % len(shape), len(shape)))
    params = [shape[a] for a in norm]
    beta = values(params, 1, 0.5).astype(np.float32)
    gamma = values(params, 2, 0.5).astype(np.float32) + 1
    attrs = {"T": dtype, "axes": np.array([first_axis], np.int32),
             "epsilon": np.array(EPSILON, np.float32)}
    nodes = [("ln", "KaveroLayerNorm", ["x", "beta", "gamma"], attrs),
             ("lng", "KaveroLayerNormGrad",
              ["x", "dy", "ln:mean:0", "ln:istd:0", "gamma"], attrs)]
    outputs = [("ln:y:0", dtype), ("ln:mean:0", tf.float32), ("ln:istd:0", tf.float32),
               ("lng:grad_out:0", dtype), ("lng:grad_beta:0", tf.float32),
               ("lng:grad_gamma:0", tf.float32)]
    want = layer_norm_reference(x, beta, gamma, dy, norm)
    return run_cluster(name, [("x", dtype), ("beta", tf.float32), ("gamma", tf.float32),
                              ("dy", dtype)], nodes, outputs,
                       {"x": x, "beta": beta, "gamma": gamma, "dy": dy}, want)

def layer_norm_v2_row(name, dtype, shape, params):
    # The normalized axes are the trailing ones holding `params` elements; beta and gamma are
    # flat, the statistics flat over the leading axes, dx laid out [1, leading, params, 1].
    x = rounded(values(shape, 0, 1.0) + 0.5, dtype)
    dy = rounded(values(shape, 5, 0.5), dtype)
    first = next(i for i in range(len(shape)) if int(np.prod(shape[i:])) == params)
    norm = list(range(first, len(shape)))
    beta = values([params], 1, 0.5).astype(np.float32)
    gamma = values([params], 2, 0.5).astype(np.float32) + 1
    attrs = {"T": dtype, "epsilon": EPSILON}
    nodes = [("ln", "KaveroLayerNormV2", ["x", "beta", "gamma"], attrs),
             ("lng", "KaveroLayerNormGradV2",
              ["x", "dy", "ln:mean:0", "ln:istd:0", "gamma"], attrs)]
    outputs = [("ln:y:0", dtype), ("ln:mean:0", tf.float32), ("ln:istd:0", tf.float32),
               ("lng:grad_out:0", dtype), ("lng:grad_beta:0", tf.float32),
               ("lng:grad_gamma:0", tf.float32)]
    normalized = [shape[a] for a in norm]
    y, mean, istd, dx, dbeta, dgamma = layer_norm_reference(
        x, beta.reshape(normalized), gamma.reshape(normalized), dy, norm)
    leading = x.size // params
    want = [y, mean.reshape(-1), istd.reshape(-1), dx.reshape(1, leading, params, 1),
            dbeta.reshape(-1), dgamma.reshape(-1)]
    return run_cluster(name, [("x", dtype), ("beta", tf.float32), ("gamma", tf.float32),
                              ("dy", dtype)], nodes, outputs,
                       {"x": x, "beta": beta, "gamma": gamma, "dy": dy}, want)

def instance_norm_row(name, dtype, shape):
    x = rounded(values(shape, 0, 1.0) + 0.5, dtype)
    c = shape[-1]
    beta = values([c], 1, 0.5).astype(np.float32)
    gamma = values([c], 2, 0.5).astype(np.float32) + 1
    nodes = [("inorm", "KaveroInstanceNorm", ["x", "beta", "gamma"],
              {"T": dtype, "epsilon": EPSILON, "axis": -1})]
    outputs = [("inorm:output:0", dtype), ("inorm:mean:0", tf.float32),
               ("inorm:istd:0", tf.float32)]
    def want():
        mean, var = tf.nn.moments(tf.constant(x), list(range(1, len(shape) - 1)), keepdims=True)
        istd = tf.math.rsqrt(var + EPSILON)
        return [(x - mean) * istd * gamma + beta, tf.reshape(mean, [shape[0], c]),
                tf.reshape(istd, [shape[0], c])]
    return run_cluster(name, [("x", dtype), ("beta", tf.float32), ("gamma", tf.float32)], nodes,
                       outputs, {"x": x, "beta": beta, "gamma": gamma}, on_cpu(want))

def sum_row(name, dtype, shape, keep_dims):
    x = values(shape, 0, 2.0) if dtype != tf.int32 else np.arange(np.prod(shape)).reshape(shape)
    x = rounded(x, dtype)
    nodes = [("s", "KaveroSum", ["x"], {"T": dtype, "keep_dims": keep_dims})]
    want = on_cpu(lambda: [tf.reduce_sum(tf.constant(x), keepdims=keep_dims)])
    return run_cluster(name, [("x", dtype)], nodes, [("s:output:0", dtype)], {"x": x}, want)

def sparse_segment_sum_bwd_row(name, dtype, index_type):
    # The gradient of a sparse segment sum with respect to its data: rows of data [0, 0, 2, 4]
    # sum into segments [0, 1, 1, 2]; data has 5 rows.
    grad = rounded(values([3, 4], 1, 0.5), dtype)
    indices, segment_ids = np.array([0, 0, 2, 4]), np.array([0, 1, 1, 2])
    def want():
        data = tf.zeros([5, 4])
        with tf.GradientTape() as tape:
            tape.watch(data)
            y = tf.sparse.segment_sum(data, indices, segment_ids, num_segments=3)
        return [tape.gradient(y, data, output_gradients=tf.constant(grad))]
    rows = np.array(5, index_type.as_numpy_dtype)
    nodes = [("n", "Const", [], {"dtype": index_type, "value": rows}),
             ("bwd", "KaveroSparseSegmentSumBwd", ["grad", "indices", "segment_ids", "n:output:0"],
              {"T": dtype, "Tidx": index_type, "Tsegmentids": tf.int32,
               "Tnumsegments": index_type})]
    return run_cluster(name, [("grad", dtype), ("indices", index_type), ("segment_ids", tf.int32)],
                       nodes, [("bwd:output:0", dtype)],
                       {"grad": grad, "indices": indices, "segment_ids": segment_ids},
                       on_cpu(want))

# Padded convolutions: x [2, 5, 4, 3] padded by P, a 3x3 filter, stride 2 on the padded input.
CONV_X, CONV_W = [2, 5, 4, 3], [3, 3, 3, 4]
CONV_P = np.array([[0, 0], [1, 2], [2, 0], [0, 0]])

def conv_attrs(dtype, paddings_type):
    return {"T": dtype, "strides": [1, 2, 2, 1], "padding": "VALID", "data_format": "NHWC",
            "additional_paddings": CONV_P.astype(paddings_type)}

def padded_conv_row(name, dtype, paddings_type=np.int32):
    x = rounded(values(CONV_X, 0, 0.5), dtype)
    w = rounded(values(CONV_W, 3, 0.25), dtype)
    def reference():
        xt, wt = tf.constant(x), tf.constant(w)
        with tf.GradientTape(persistent=True) as tape:
            tape.watch([xt, wt])
            y = tf.nn.conv2d(tf.pad(xt, CONV_P), wt, [1, 2, 2, 1], "VALID")
        dy = tf.constant(rounded(values(list(y.shape), 4, 0.5), dtype))
        return [y, dy] + tape.gradient(y, [wt, xt], output_gradients=dy)
    y, dy, dw, dx = on_cpu(reference)
    attrs = conv_attrs(dtype, paddings_type)
    nodes = [("fwd", "KaveroConv2DWithPadding", ["x", "w"], attrs),
             ("wsizes", "Const", [], {"dtype": tf.int32, "value": np.array(CONV_W, np.int32)}),
             ("xsizes", "Const", [], {"dtype": tf.int32, "value": np.array(CONV_X, np.int32)}),
             ("dfilter", "KaveroConv2DWithPaddingBackpropFilter",
              ["x", "wsizes:output:0", "dy"], attrs),
             ("dinput", "KaveroConv2DWithPaddingBackpropInput",
              ["xsizes:output:0", "w", "dy"], attrs)]
    outputs = [("fwd:output:0", dtype), ("dfilter:output:0", dtype), ("dinput:output:0", dtype)]
    return run_cluster(name, [("x", dtype), ("w", dtype), ("dy", dtype)], nodes, outputs,
                       {"x": x, "w": w, "dy": dy}, [y, dw, dx])

def bad_paddings_row(name, paddings):
    # The input gradient of a padded convolution whose paddings are not (4, 2): the error.
    attrs = conv_attrs(tf.float32, np.int32)
    attrs["additional_paddings"] = np.asarray(paddings, np.int32)
    nodes = [("xsizes", "Const", [], {"dtype": tf.int32, "value": np.array(CONV_X, np.int32)}),
             ("dinput", "KaveroConv2DWithPaddingBackpropInput",
              ["xsizes:output:0", "w", "dy"], attrs)]
    try:
        run_cluster(name, [("w", tf.float32), ("dy", tf.float32)], nodes,
                    [("dinput:output:0", tf.float32)],
                    {"w": values(CONV_W), "dy": values([2, 3, 2, 4])}, [])
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None
"""

# name: the child's function making the row, and its arguments after the name.
_ROWS = {
    "gelu_tanh_f32": ("gelu_row", "True, tf.float32"),
    "gelu_erf_f32": ("gelu_row", "False, tf.float32"),
    "gelu_tanh_bf16": ("gelu_row", "True, tf.bfloat16"),
    "gelu_erf_bf16": ("gelu_row", "False, tf.bfloat16"),
    "layer_norm_last_axis_f32": ("layer_norm_row", "tf.float32, [4, 3, 8], 2"),
    "layer_norm_two_axes_f32": ("layer_norm_row", "tf.float32, [4, 3, 8], 1"),
    "layer_norm_bf16": ("layer_norm_row", "tf.bfloat16, [4, 3, 8], 2"),
    "layer_norm_v2_last_axis_f32": ("layer_norm_v2_row", "tf.float32, [4, 3, 8], 8"),
    "layer_norm_v2_two_axes_f32": ("layer_norm_v2_row", "tf.float32, [4, 3, 8], 24"),
    "layer_norm_v2_bf16": ("layer_norm_v2_row", "tf.bfloat16, [4, 3, 8], 8"),
    "instance_norm_4d_f32": ("instance_norm_row", "tf.float32, [2, 4, 3, 5]"),
    "instance_norm_5d_f32": ("instance_norm_row", "tf.float32, [2, 3, 2, 4, 5]"),
    "instance_norm_4d_bf16": ("instance_norm_row", "tf.bfloat16, [2, 4, 3, 5]"),
    "sum_f32": ("sum_row", "tf.float32, [2, 3, 4], False"),
    "sum_keep_dims_f32": ("sum_row", "tf.float32, [2, 3, 4], True"),
    "sum_int32": ("sum_row", "tf.int32, [3, 5], True"),
    "sum_bf16": ("sum_row", "tf.bfloat16, [2, 3, 4], False"),
    "sparse_segment_sum_bwd_f32": ("sparse_segment_sum_bwd_row", "tf.float32, tf.int32"),
    "sparse_segment_sum_bwd_int64_f32": ("sparse_segment_sum_bwd_row", "tf.float32, tf.int64"),
    "padded_conv_f32": ("padded_conv_row", "tf.float32"),
    "padded_conv_int64_paddings_f32": ("padded_conv_row", "tf.float32, np.int64"),
    "padded_conv_bf16": ("padded_conv_row", "tf.bfloat16"),
}

# Bfloat16 bounds, in multiples of each output's largest magnitude: the host computes in float
# and rounds once at the output; the device's GELU gradient rounds each of its (four) bfloat16
# steps.
_HOST_BF16_ROUNDINGS = 1
_DEVICE_BF16_ROUNDINGS = {"gelu": 4}

# Rows the device refuses (int64 paddings; no kernel for int64 indices): without forcing,
# "allow" rescues their clusters on the host.
_DEVICE_REFUSES = {"padded_conv_int64_paddings_f32", "sparse_segment_sum_bwd_int64_f32"}


# Paddings the host cannot use: name -> (paddings, message). They fail the cluster's
# preparation for the host, before anything runs.
_BAD_PADDINGS = {
    "paddings_of_rank_1": ("[0] * 8", "Unexpected dims of tensor in additional_paddings attr. "
                                      "Expected dims: 2, got: 1"),
    "paddings_of_shape_2_4": ("[[0] * 4] * 2", "Unexpected shape of tensor in additional_paddings "
                                               "attr. Expected shape: (4,2), got: [2,4]"),
}


@pytest.fixture(scope="module")
def runs(plugin, tmp_path_factory):
    expect_cpu_fallback("the device refuses the rows " + ", ".join(sorted(_DEVICE_REFUSES)) +
                        ", and the fallback runs their clusters on the host")
    bodies = {name: f"return {function}({name!r}, {args})"
              for name, (function, args) in _ROWS.items()}
    refusals = {name: f"return bad_paddings_row({name!r}, {paddings})"
                for name, (paddings, _) in _BAD_PADDINGS.items()}
    results = {}
    for mode, env, extra in (("host", {"TF_CPU_RUNTIME_FALLBACK": "force"}, refusals),
                             ("device", {}, {})):
        results[mode] = _run(plugin, {**bodies, **extra},
                             tmp_path_factory.mktemp("norm_gelu_" + mode), env=env,
                             helpers=_CLUSTERS + _FUSED)
    return results


def _check(name, result, bf16_roundings):
    assert len(result["got"]) == len(result["want"]) == len(result["dtypes"]), name
    for i, (got, want, dtype) in enumerate(zip(result["got"], result["want"], result["dtypes"])):
        got, want = np.array(got, np.float64), np.array(want, np.float64)
        assert got.shape == want.shape, (name, i, got.shape, want.shape)
        largest = np.max(np.abs(want), initial=0.0)
        # The float32 outputs of a bfloat16 row (statistics, parameter gradients) come from the
        # rounded inputs in float32: the float32 rule.
        if dtype == "bfloat16":
            assert_bfloat16_within(got, want, bf16_roundings * largest,
                                   f"{name} output {i}")
        else:
            tol = 4 * np.spacing(np.float32(largest))
            np.testing.assert_allclose(got, want, rtol=0, atol=tol, err_msg=f"{name} output {i}")


@pytest.mark.parametrize("name", list(_ROWS))
def test_forced_onto_the_host_equals_the_cpu_without_a_launch(runs, name):
    result = scenario_result(runs["host"], name)
    assert result["launches"] == 0
    _check(name, result, _HOST_BF16_ROUNDINGS)


@pytest.mark.parametrize("name", list(_ROWS))
def test_on_the_device_equals_the_cpu(runs, name):
    result = scenario_result(runs["device"], name)
    if name in _DEVICE_REFUSES:
        assert result["launches"] == 0
    else:
        assert result["launches"] > 0
    _check(name, result, _DEVICE_BF16_ROUNDINGS.get(name.split("_")[0], 1))


@pytest.mark.parametrize("name", list(_BAD_PADDINGS))
def test_bad_paddings_fail_the_host_preparation_naming_the_cluster(runs, name):
    error = scenario_result(runs["host"], name)
    assert error is not None
    assert error[0] == "InternalError", error
    assert _BAD_PADDINGS[name][1] in error[1]
    assert f"while preparing cluster {name} for the host" in error[1]
