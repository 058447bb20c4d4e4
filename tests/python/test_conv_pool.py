"""Convolution, pooling and bias-add kernels on KVU against TensorFlow's CPU kernels
(kvu_tester.py): Conv2D and both gradients, MaxPool/MaxPoolV2/AvgPool and their gradients,
BiasAdd and BiasAddGrad, in both layouts. The CPU has no channels-first kernels for these ops:
channels-first cases run on KVU as asked and on the CPU in NHWC between transposes
(kvu_functions.py). A small CNN's training step closes the loop.

Convolutions sum in float32 in another order than the CPU: float32 results get an absolute
tolerance scaled to the patch size; bfloat16 ones are judged against the CPU's float32 result of
the same rounded inputs, rounded once.
"""
import json

import numpy as np

from conftest import run_python
from kvu_tester import Case, Raises, kernel_def, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_RNG = np.random.RandomState(11)


def _values(shape, low=-1.0, high=1.0):
    return _RNG.uniform(low, high, size=shape)


def _tol(dtype, patch):
    if dtype == "bfloat16":
        return {"oracle": ("bfloat16", "float32"), "ulps": 2}
    return {"atol": 3e-6 * max(patch, 1)}


# (name, padding, explicit pads in NHWC order or None, stride, dilation)
_CONV_GEOMETRIES = [
    (f"{pad}/s{s}/d{d}", pad, explicit, s, d)
    for pad, explicit in (("VALID", None), ("SAME", None),
                          ("EXPLICIT", [0, 0, 1, 2, 2, 0, 0, 0]))
    for s in (1, 2) for d in (1, 2)
]


def _nchw_pairs(nhwc_pairs):
    p = [nhwc_pairs[2 * i:2 * i + 2] for i in range(4)]
    return p[0] + p[3] + p[1] + p[2]


def _conv_case(name, dtype, fmt, x_nhwc, f, padding, explicit, s, d, **extra):
    patch = f.shape[0] * f.shape[1] * f.shape[2]
    tol = _tol(dtype, patch)
    if fmt == "NHWC":
        attrs = {"strides": [1, s, s, 1], "dilations": [1, d, d, 1], "padding": padding,
                 "data_format": "NHWC"}
        if explicit:
            attrs["explicit_paddings"] = explicit
        return Case(f"Conv2D/{dtype}/NHWC/{name}", "Conv2D",
                    {"input": t(x_nhwc, dtype), "filter": t(f, dtype)}, attrs, **tol, **extra)
    attrs = {"strides": [1, 1, s, s], "dilations": [1, 1, d, d], "padding": padding}
    if explicit:
        attrs["explicit_paddings"] = _nchw_pairs(explicit)
    return Case(f"Conv2D/{dtype}/NCHW/{name}", "conv2d_nchw",
                {"input": t(x_nhwc.transpose(0, 3, 1, 2), dtype), "filter": t(f, dtype)}, attrs,
                **tol, **extra)


def test_conv2d_equals_cpu_over_paddings_strides_dilations_and_layouts(kvu):
    x = _values([2, 9, 8, 3])
    f = _values([3, 3, 3, 5])
    cases = [_conv_case(name, dtype, fmt, x, f, pad, explicit, s, d)
             for dtype in ("float32", "bfloat16") for fmt in ("NHWC", "NCHW")
             for name, pad, explicit, s, d in _CONV_GEOMETRIES]
    # Grouped: input depth 6 with a filter of depth 2 is three convolutions side by side.
    cases.append(_conv_case("grouped", "float32", "NHWC", _values([1, 5, 5, 6]),
                            _values([3, 3, 2, 6]), "SAME", None, 1, 1))
    cases.append(_conv_case("grouped", "float32", "NCHW", _values([1, 5, 5, 6]),
                            _values([3, 3, 2, 6]), "VALID", None, 2, 1))
    # Pointwise, and a layer wide enough to spread over several blocks of the node.
    cases.append(_conv_case("pointwise", "float32", "NHWC", _values([2, 6, 6, 16]),
                            _values([1, 1, 16, 8]), "VALID", None, 1, 1))
    cases.append(_conv_case("wide", "float32", "NHWC", _values([4, 20, 20, 32]),
                            _values([3, 3, 32, 16]), "SAME", None, 1, 1))
    kvu.check(cases)


def test_conv2d_gradients_equal_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16"):
        for fmt in ("NHWC", "NCHW"):
            # The CPU computes no dilated gradients; the node tests cover those.
            for name, pad, explicit, s, d in [_CONV_GEOMETRIES[i] for i in (0, 2, 4, 6, 10)]:
                x = _values([2, 7, 6, 4])
                f = _values([3, 2, 4, 3])
                probe = _conv_case(name, dtype, fmt, x, f, pad, explicit, s, d)
                y_shape = _output_shape(x.shape, f.shape, pad, explicit, s, d, fmt)
                tol = {"oracle": ("bfloat16", "float32"), "ulps": 2, "atol": 0.05} \
                    if dtype == "bfloat16" else {"atol": 1e-4}
                cases.append(Case(probe.name + "/grad", probe.op, probe.inputs, probe.attrs,
                                  grad=["input", "filter"], dy=t(_values(y_shape), dtype),
                                  **tol))
    kvu.check(cases)


def _output_shape(xs, fs, pad, explicit, s, d, fmt):
    n, h, w, _ = xs
    dims = []
    for i, size in enumerate((h, w)):
        eff = (fs[i] - 1) * d + 1
        if pad == "SAME":
            dims.append(-(-size // s))
        else:
            before, after = (explicit[2 + 2 * i], explicit[3 + 2 * i]) if explicit else (0, 0)
            dims.append((size + before + after - eff) // s + 1)
    return [n, dims[0], dims[1], fs[3]] if fmt == "NHWC" else [n, fs[3], dims[0], dims[1]]


def test_conv2d_empty_batch_and_bad_inputs_like_the_cpu(kvu):
    x = t(_values([1, 5, 5, 3]))
    f = t(_values([3, 3, 3, 2]))
    same = {"strides": [1, 1, 1, 1], "padding": "SAME"}
    kvu.check([
        Case("Conv2D/empty_batch", "Conv2D", {"input": t(np.zeros([0, 5, 5, 3])), "filter": f},
             same, launches=False),
        Case("Conv2D/zero_filter", "Conv2D", {"input": x, "filter": t(np.zeros([3, 3, 0, 2]))},
             same,
             error=Raises(
                 "InvalidArgumentError", "filter must not have zero elements (i.e. all dimensions"),
            cpu_error=Raises("InvalidArgumentError",
                             "filter depth must be stricly positive, got 0")),
        Case("Conv2D/depth", "Conv2D", {"input": x, "filter": t(np.zeros([3, 3, 2, 2]))}, same,
             expect_error=Raises(
                 "InvalidArgumentError",
                 "input depth must be evenly divisible by filter depth: 3 vs 2")),
        Case("Conv2D/rank", "Conv2D", {"input": t(np.zeros([5, 5, 3])), "filter": f}, same,
             expect_error=Raises("InvalidArgumentError", "input must be 4-dimensional[5,5,3]")),
        Case("Conv2D/strides", "Conv2D", {"input": x, "filter": f},
             {"strides": [2, 1, 1, 1], "padding": "SAME"},
             expect_error=Raises(
                 "UnimplementedError",
                 "Current implementation does not yet support strides in the batch",
                 "and depth dimensions")),
        Case("Conv2DBackpropInput/out_backprop", "Conv2DBackpropInput",
             {"input_sizes": t([1, 5, 5, 3], "int32"), "filter": f,
              "out_backprop": t(np.zeros([1, 4, 5, 2]))}, same,
             expect_error=Raises("InvalidArgumentError",
                                 "Conv2DCustomBackpropInput: Size of out_backprop doesn't match")),
        Case("Conv2DBackpropInput/negative", "Conv2DBackpropInput",
             {"input_sizes": t([1, -5, 5, 3], "int32"), "filter": f,
              "out_backprop": t(np.zeros([1, 5, 5, 2]))}, same,
              error=Raises("InvalidArgumentError", "Dimension 1 of input_sizes must be >= 0"),
            cpu_error=Raises("InvalidArgumentError", "Dimension -5 must be >= 0")),
        Case("Conv2DBackpropFilter/rank3", "Conv2DBackpropFilter",
             {"input": x, "filter_sizes": t([3, 3, 3], "int32"),
              "out_backprop": t(np.zeros([1, 5, 5, 2]))}, same,
             expect_error=Raises("InvalidArgumentError",
                                 "Conv2DCustomBackpropFilter: filter must be 4-dimensional")),
        Case("Conv2DBackpropFilter/empty_input", "Conv2DBackpropFilter",
             {"input": t(np.zeros([0, 5, 5, 3])), "filter_sizes": t([3, 3, 3, 2], "int32"),
              "out_backprop": t(np.zeros([0, 5, 5, 2]))}, same),
    ])


def test_depthwise_gradients_equal_cpu(kvu):
    cases = []
    for name, pad, explicit, s, d in [_CONV_GEOMETRIES[i] for i in (0, 6)]:
        x, f = _values([2, 7, 6, 3]), _values([3, 2, 3, 2])
        y_shape = _output_shape(x.shape, [3, 2, 3, 6], pad, explicit, s, d, "NHWC")
        dy = t(_values(y_shape))
        attrs = {"strides": [1, s, s, 1], "padding": pad}
        cases += [
            Case(f"DepthwiseConv2dNativeBackpropInput/{name}",
                 "DepthwiseConv2dNativeBackpropInput",
                 {"input_sizes": t(list(x.shape), "int32"), "filter": t(f), "out_backprop": dy},
                 attrs, atol=1e-5),
            Case(f"DepthwiseConv2dNativeBackpropFilter/{name}",
                 "DepthwiseConv2dNativeBackpropFilter",
                 {"input": t(x), "filter_sizes": t(list(f.shape), "int32"), "out_backprop": dy},
                 attrs, atol=1e-4),
        ]
    kvu.check(cases)


# ---- pooling ----------------------------------------------------------------------------------

_POOLS = [("k2s2", [1, 2, 2, 1], [1, 2, 2, 1]), ("k3s2", [1, 3, 3, 1], [1, 2, 2, 1]),
          ("k3s1", [1, 3, 3, 1], [1, 1, 1, 1]), ("k2x3s1x2", [1, 2, 3, 1], [1, 1, 2, 1])]


def _pool_case(op, dtype, fmt, x, name, ksize, strides, padding, **extra):
    tol = {"oracle": ("bfloat16", "float32")} if dtype == "bfloat16" and op == "AvgPool" else {}
    if fmt == "NHWC":
        arg = "value" if op == "AvgPool" else "input"  # AvgPool names its input "value"
        return Case(f"{op}/{dtype}/NHWC/{name}/{padding}", op, {arg: t(x, dtype)},
                    {"ksize": ksize, "strides": strides, "padding": padding}, **tol, **extra)
    nchw = lambda v: [v[0], v[3], v[1], v[2]]  # noqa: E731
    return Case(f"{op}/{dtype}/NCHW/{name}/{padding}", "pool_nchw",
                {"input": t(x.transpose(0, 3, 1, 2), dtype)},
                {"op": op, "ksize": nchw(ksize), "strides": nchw(strides), "padding": padding},
                **tol, **extra)


def test_pools_and_their_gradients_equal_cpu(kvu):
    # All negative: a SAME border whose padding counted as 0 would win every edge window.
    x = _values([2, 7, 8, 3], -5.0, -1.0)
    cases = []
    for op in ("MaxPool", "AvgPool"):
        for dtype in ("float32", "bfloat16"):
            for fmt in ("NHWC", "NCHW"):
                for name, ksize, strides in _POOLS:
                    for padding in ("VALID", "SAME"):
                        cases.append(_pool_case(op, dtype, fmt, x, name, ksize, strides, padding))
        for fmt in ("NHWC", "NCHW"):
            for name, ksize, strides in _POOLS[:2]:
                probe = _pool_case(op, "float32", fmt, x, name, ksize, strides, "SAME")
                out = _pool_shape(x.shape, ksize, strides)
                if fmt == "NCHW":
                    out = [out[0], out[3], out[1], out[2]]
                cases.append(Case(probe.name + "/grad", probe.op, probe.inputs, probe.attrs,
                                  grad=list(probe.inputs), dy=t(_values(out)), atol=1e-6))
    kvu.check(cases)


def _pool_shape(xs, ksize, strides):
    return [xs[0], -(-xs[1] // strides[1]), -(-xs[2] // strides[2]), xs[3]]


def test_max_pool_v2_and_raw_gradients(kvu):
    x = _values([1, 6, 6, 2], -3.0, 3.0)
    # Ties: the gradient goes to the first maximum of each window, as on the CPU.
    ties = np.array([[1, 2, 2, 1], [2, 1, 1, 2], [2, 2, 1, 1], [1, 1, 2, 2]], np.float64)
    ties = ties.reshape(1, 4, 4, 1)
    attrs = {"ksize": [1, 2, 2, 1], "strides": [1, 2, 2, 1], "padding": "SAME"}
    kvu.check([
        Case("MaxPoolV2", "MaxPoolV2", {"input": t(x), "ksize": t([1, 3, 3, 1], "int32"),
                                        "strides": t([1, 2, 2, 1], "int32")},
             {"padding": "SAME"}),
        Case("MaxPoolGrad/ties", "MaxPoolGrad",
             {"orig_input": t(ties), "orig_output": t(np.full([1, 2, 2, 1], 2.0)),
              "grad": t([[[[1.0], [2.0]], [[3.0], [4.0]]]])}, attrs),
        Case("MaxPoolGradV2", "MaxPoolGradV2",
             {"orig_input": t(x), "orig_output": t(np.zeros([1, 3, 3, 2])),
              "grad": t(_values([1, 3, 3, 2])), "ksize": t([1, 2, 2, 1], "int32"),
              "strides": t([1, 2, 2, 1], "int32")}, {"padding": "SAME"}),
        Case("AvgPoolGrad", "AvgPoolGrad",
             {"orig_input_shape": t([1, 6, 6, 2], "int32"), "grad": t(_values([1, 3, 3, 2]))},
             {"ksize": [1, 3, 3, 1], "strides": [1, 2, 2, 1], "padding": "SAME"}, atol=1e-6),
        Case("AvgPoolGrad/bad_shape", "AvgPoolGrad",
             {"orig_input_shape": t([[1, 6], [6, 2]], "int32"), "grad": t(_values([1, 3, 3, 2]))},
             {"ksize": [1, 3, 3, 1], "strides": [1, 2, 2, 1], "padding": "SAME"},
             expect_error=Raises("InvalidArgumentError",
                                 "out_backprop must be 1-dimensional and 4 elements")),
        Case("MaxPool/batch_window", "MaxPool", {"input": t(x)},
             {"ksize": [2, 2, 2, 1], "strides": [1, 2, 2, 1], "padding": "SAME"},
             expect_error=Raises(
                 "UnimplementedError", "Pooling is not yet supported on the batch dimension")),
    ])


# ---- bias add ---------------------------------------------------------------------------------

def test_bias_add_and_gradient_equal_cpu_for_ranks_2_to_5(kvu):
    cases = []
    for dtype in ("float32", "bfloat16"):
        tol = {"oracle": ("bfloat16", "float32")} if dtype == "bfloat16" else {"atol": 1e-5}
        for shape in ([3, 5], [2, 3, 4], [2, 3, 4, 5], [2, 3, 2, 2, 4]):
            value, dy = _values(shape), _values(shape)
            cases.append(Case(f"BiasAdd/{dtype}/NHWC/{len(shape)}", "BiasAdd",
                              {"value": t(value, dtype), "bias": t(_values(shape[-1:]), dtype)}))
            cases.append(Case(f"BiasAddGrad/{dtype}/NHWC/{len(shape)}", "BiasAddGrad",
                              {"out_backprop": t(dy, dtype)}, **tol))
            if len(shape) >= 3:
                cases.append(Case(f"BiasAdd/{dtype}/NCHW/{len(shape)}", "bias_add_nchw",
                                  {"value": t(value, dtype), "bias": t(_values(shape[1:2]),
                                                                       dtype)}))
                # Channels-first sums run as two reduce nodes ([N, C, rest] over rest, then
                # over N), each rounding its bfloat16 result: the error is a few units of the
                # partial sums (magnitude up to about 4), however small the total.
                nchw_tol = dict(tol, atol=0.05) if dtype == "bfloat16" else tol
                cases.append(Case(f"BiasAddGrad/{dtype}/NCHW/{len(shape)}",
                                  "bias_add_grad_nchw", {"out_backprop": t(dy, dtype)},
                                  **nchw_tol))
    cases += [
        Case("BiasAdd/length", "BiasAdd", {"value": t(np.zeros([2, 3])), "bias": t(np.zeros([4]))},
             expect_error=Raises("InvalidArgumentError",
                                 "Must provide as many biases as the last dimension of the input")),
        Case("BiasAdd/rank1", "BiasAdd", {"value": t(np.zeros([3])), "bias": t(np.zeros([3]))},
             expect_error=Raises("InvalidArgumentError", "Input tensor must be at least 2D: [3]")),
        Case("BiasAddGrad/empty_rows", "BiasAddGrad", {"out_backprop": t(np.zeros([0, 3]))}),
    ]
    kvu.check(cases)


# ---- registrations ----------------------------------------------------------------------------

_FLOAT = ["DT_FLOAT", "DT_BFLOAT16"]
_HOST = {"Conv2DBackpropInput": ["input_sizes"], "Conv2DBackpropFilter": ["filter_sizes"],
         "DepthwiseConv2dNativeBackpropInput": ["input_sizes"],
         "DepthwiseConv2dNativeBackpropFilter": ["filter_sizes"],
         "MaxPoolV2": ["ksize", "strides"], "MaxPoolGradV2": ["ksize", "strides"],
         "AvgPoolGrad": ["orig_input_shape"]}
_OPS = ["Conv2D", "MaxPool", "MaxPoolGrad", "AvgPool", "BiasAdd", "BiasAddGrad", *_HOST]


def test_registrations_before_and_after_the_device(kvu, plugin, tmp_path):
    # Before any device: only the bias kernels are registered (at load); the rest are queued.
    done = run_python(
        "import json, sys\nimport tensorflow as tf\ntf.load_library(sys.argv[1])\n"
        "from tensorflow.python.framework import kernels\n"
        "print(json.dumps({op: sum(k.device_type == 'KVU' for k in "
        "kernels.get_registered_kernels_for_op(op).kernel) for op in sys.argv[2:]}))",
        plugin, *_OPS, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-4000:]
    before = json.loads(done.stdout.strip().splitlines()[-1])
    assert before == {op: 2 if op.startswith("BiasAdd") else 0 for op in _OPS}
    # With the device: one kernel per floating type, the size inputs in host memory.
    found = kvu.call("registered_kvu_kernels", _OPS)
    for op in _OPS:
        want = [kernel_def(op, [("T", [ty])], _HOST.get(op, ())) for ty in _FLOAT]
        assert sorted(map(_canonical, found[op])) == sorted(map(_canonical, want)), op


def _canonical(d):
    return json.dumps(d, sort_keys=True)


# ---- a small CNN ------------------------------------------------------------------------------

def test_cnn_training_step_equals_cpu(kvu):
    # 12x12 -> conv SAME -> pool 6x6 -> conv 3x3 stride 2 -> 2x2 -> avg pool 1x1 x 6 channels;
    # the logits and the gradient of the input and of every weight.
    weights = ["x", "k1", "b1", "k2", "b2", "w"]
    kvu.check([Case("cnn_step", "cnn_logits",
                    {"x": t(_values([4, 12, 12, 3])),
                     "k1": t(_values([3, 3, 3, 4])), "b1": t(_values([4])),
                     "k2": t(_values([3, 3, 4, 6])), "b2": t(_values([6])),
                     "w": t(_values([6, 3]))}, grad=weights, dy=t(_values([4, 3])),
                    atol=1e-4)])
