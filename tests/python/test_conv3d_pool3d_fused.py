"""3-D convolutions and pools, fused convolutions and the device's own convolution and max-pool
ops on KVU against TensorFlow's CPU kernels (kvu_tester.py). Channels-first cases run on KVU as
asked and on the CPU channels-last between transposes (kvu_functions.py). The fused ops and the
device's own ops have no CPU kernel: they run as one GraphDef node on KVU and are compared with
the separate ops they stand for, computed on the CPU.
"""
import numpy as np
import pytest

from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_RNG = np.random.RandomState(25)


def _values(shape, low=-1.0, high=1.0):
    return _RNG.uniform(low, high, size=shape)


def _ncdhw(v):
    return [v[0], v[4], v[1], v[2], v[3]]


# ---- Conv3D and its V2 gradients ----------------------------------------------------------------

# (name, padding, stride)
_CONV3D = [(f"{p}/s{s}", p, s) for p in ("VALID", "SAME") for s in (1, 2)]


def _conv3d_case(name, dtype, fmt, x, f, padding, s, **extra):
    patch = int(np.prod(f.shape[:4]))
    tol = {"oracle": ("bfloat16", "float32"), "ulps": 2} if dtype == "bfloat16" \
        else {"atol": 3e-6 * patch}
    strides = [1, s, s, s, 1]
    if fmt == "NDHWC":
        return Case(f"Conv3D/{dtype}/NDHWC/{name}", "Conv3D",
                    {"input": t(x, dtype), "filter": t(f, dtype)},
                    {"strides": strides, "padding": padding}, **tol, **extra)
    return Case(f"Conv3D/{dtype}/NCDHW/{name}", "conv3d_ncdhw",
                {"input": t(x.transpose(0, 4, 1, 2, 3), dtype), "filter": t(f, dtype)},
                {"strides": _ncdhw(strides), "padding": padding, "dilations": [1] * 5},
                **tol, **extra)


def _conv3d_out(xs, fs, padding, s, fmt):
    spatial = [-(-n // s) if padding == "SAME" else (n - k) // s + 1
               for n, k in zip(xs[1:4], fs[:3])]
    out = [xs[0], *spatial, fs[4]]
    return out if fmt == "NDHWC" else _ncdhw(out)


def test_conv3d_and_its_gradients_equal_cpu(kvu):
    x, f = _values([2, 5, 6, 5, 3]), _values([3, 2, 3, 3, 4])
    cases = []
    for dtype in ("float32", "bfloat16"):
        for fmt in ("NDHWC", "NCDHW"):
            for name, padding, s in _CONV3D:
                cases.append(_conv3d_case(name, dtype, fmt, x, f, padding, s))
    for fmt in ("NDHWC", "NCDHW"):
        for name, padding, s in _CONV3D[1:3]:
            probe = _conv3d_case(name, "float32", fmt, x, f, padding, s)
            dy = t(_values(_conv3d_out(x.shape, f.shape, padding, s, fmt)))
            cases.append(Case(probe.name + "/grad", probe.op, probe.inputs, probe.attrs,
                              grad=["input", "filter"], dy=dy, atol=1e-4))
    kvu.check(cases)


def test_conv3d_v2_gradient_ops_and_bad_inputs_like_the_cpu(kvu):
    x, f = _values([1, 4, 5, 4, 2]), _values([2, 3, 2, 2, 3])
    attrs = {"strides": [1, 1, 2, 1, 1], "padding": "SAME"}
    dy = _values([1, 4, 3, 4, 3])
    cases = [Case(f"Conv3DBackpropInputV2/Tshape={shape_type}", "Conv3DBackpropInputV2",
                  {"input_sizes": t(list(x.shape), shape_type), "filter": t(f),
                   "out_backprop": t(dy)}, attrs, atol=1e-5)
             for shape_type in ("int32", "int64")]
    cases += [
        Case("Conv3DBackpropFilterV2", "Conv3DBackpropFilterV2",
             {"input": t(x), "filter_sizes": t(list(f.shape), "int32"), "out_backprop": t(dy)},
             attrs, atol=1e-5),
        Case("Conv3D/empty_batch", "Conv3D",
             {"input": t(np.zeros([0, 4, 5, 4, 2])), "filter": t(f)}, attrs, launches=False),
        Case("Conv3D/zero_filter", "Conv3D",
             {"input": t(x), "filter": t(np.zeros([2, 3, 2, 0, 3]))}, attrs,
             error=Raises("InvalidArgumentError",
                          "filter must not have zero elements (i.e. all dimensions"),
             cpu_error=Raises("InvalidArgumentError", "filter_depth must be non-zero")),
        Case("Conv3D/depth", "Conv3D", {"input": t(x), "filter": t(np.zeros([2, 3, 2, 3, 3]))},
             attrs,
             error=Raises(
                 "InvalidArgumentError",
                 "Input channels must be evenly divisible by filter depth: 2"),
             cpu_error=Raises(
                 "InvalidArgumentError",
                 "Input depth must be evenly divisible by filter depth: 2 vs 3")),
        Case("Conv3D/strides", "Conv3D", {"input": t(x), "filter": t(f)},
             {"strides": [1, 1, 1, 1], "padding": "SAME"},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "Length for attr 'strides' of 4 must be at least minimum 5")),
        Case("Conv3DBackpropInputV2/out_backprop", "Conv3DBackpropInputV2",
             {"input_sizes": t(list(x.shape), "int32"), "filter": t(f),
              "out_backprop": t(np.zeros([1, 4, 2, 4, 3]))}, attrs,
              expect_error=Raises(
                  "InvalidArgumentError",
                  "Conv3DBackpropInputOp: Size of out_backprop doesn't match computed")),
        Case("Conv3DBackpropInputV2/negative", "Conv3DBackpropInputV2",
             {"input_sizes": t([1, 4, -5, 4, 2], "int32"), "filter": t(f),
              "out_backprop": t(dy)}, attrs,
              error=Raises("InvalidArgumentError", "Dimension 2 of input_sizes must be >= 0"),
              cpu_error=Raises("InvalidArgumentError", "Dimension -5 must be >= 0")),
        Case("Conv3DBackpropFilterV2/out_backprop", "Conv3DBackpropFilterV2",
             {"input": t(x), "filter_sizes": t(list(f.shape), "int32"),
              "out_backprop": t(np.zeros([1, 4, 3, 4, 2]))}, attrs,
              error=Raises("InvalidArgumentError",
                           "Conv3DBackpropFilterOp: filter and out_backprop must have"),
              cpu_error=Raises(
                  "InvalidArgumentError",
                  "out_backprop and filter_sizes must have the same number of")),
    ]
    kvu.check(cases)


# ---- 3-D pooling --------------------------------------------------------------------------------

_POOLS3D = [("k2s2", [1, 2, 2, 2, 1], [1, 2, 2, 2, 1]), ("k3s2", [1, 3, 3, 2, 1], [1, 2, 2, 1, 1])]


def _pool3d_case(op, dtype, fmt, x, name, ksize, strides, padding, **extra):
    # The CPU pools bfloat16 in 3-D not at all: the oracle is its float32 result, rounded.
    tol = {"oracle": ("bfloat16", "float32")} if dtype == "bfloat16" else {}
    if fmt == "NDHWC":
        return Case(f"{op}/{dtype}/NDHWC/{name}/{padding}", op, {"input": t(x, dtype)},
                    {"ksize": ksize, "strides": strides, "padding": padding}, **tol, **extra)
    return Case(f"{op}/{dtype}/NCDHW/{name}/{padding}", "pool3d_ncdhw",
                {"input": t(x.transpose(0, 4, 1, 2, 3), dtype)},
                {"op": op, "ksize": _ncdhw(ksize), "strides": _ncdhw(strides),
                 "padding": padding}, **tol, **extra)


def _pool3d_out(xs, ksize, strides, padding):
    spatial = [-(-n // s) if padding == "SAME" else (n - k) // s + 1
               for n, k, s in zip(xs[1:4], ksize[1:4], strides[1:4])]
    return [xs[0], *spatial, xs[4]]


def test_pools_3d_and_their_gradients_equal_cpu(kvu):
    # All negative: a SAME border whose padding counted as 0 would win every edge window.
    x = _values([2, 5, 6, 5, 3], -5.0, -1.0)
    cases = []
    for op in ("MaxPool3D", "AvgPool3D"):
        for dtype in ("float32", "bfloat16"):
            for fmt in ("NDHWC", "NCDHW"):
                for name, ksize, strides in _POOLS3D:
                    for padding in ("VALID", "SAME"):
                        cases.append(_pool3d_case(op, dtype, fmt, x, name, ksize, strides,
                                                  padding))
        for fmt in ("NDHWC", "NCDHW"):
            for name, ksize, strides in _POOLS3D:
                probe = _pool3d_case(op, "float32", fmt, x, name, ksize, strides, "SAME")
                out = _pool3d_out(x.shape, ksize, strides, "SAME")
                cases.append(Case(probe.name + "/grad", probe.op, probe.inputs, probe.attrs,
                                  grad=["input"], dy=t(_values(out if fmt == "NDHWC"
                                                                else _ncdhw(out))),
                                  atol=1e-6))
    kvu.check(cases)


def test_max_pool3d_gradient_reaches_every_tied_maximum(kvu):
    # TensorFlow's 3-D gradient gives a window's gradient to every position equal to its maximum.
    issue_row = np.zeros([1, 2, 2, 2, 1], np.float32)
    issue_row[0, 0, 0, 1, 0] = issue_row[0, 1, 1, 0, 0] = 1.0
    relu_like = np.maximum(_values([2, 4, 5, 4, 3]), 0.0)  # zeros tie in many windows
    cases = []
    for name, x, ksize, strides in [("one_window", issue_row, [1, 2, 2, 2, 1], [1, 2, 2, 2, 1]),
                                    ("after_relu", relu_like, [1, 2, 2, 2, 1], [1, 1, 2, 1, 1])]:
        out = _pool3d_out(x.shape, ksize, strides, "VALID")
        cases.append(Case(f"MaxPool3D/ties/{name}/grad", "MaxPool3D", {"input": t(x)},
                          {"ksize": ksize, "strides": strides, "padding": "VALID"},
                          grad=["input"], dy=t(_values(out)), atol=1e-6))
    kvu.check(cases)


def test_avg_pool3d_grad_op_in_both_layouts_and_its_refusals(kvu):
    ksize, strides = [1, 2, 3, 2, 1], [1, 2, 2, 1, 1]
    attrs = {"ksize": ksize, "strides": strides, "padding": "SAME"}
    grad = _values([2, 2, 3, 4, 3])
    kvu.check([
        Case("AvgPool3DGrad/NDHWC", "AvgPool3DGrad",
             {"orig_input_shape": t([2, 4, 5, 4, 3], "int32"), "grad": t(grad)}, attrs,
             atol=1e-6),
        # Channels-first gradients are transposed into and out of the node.
        Case("AvgPool3DGrad/NCDHW", "avg_pool3d_grad_ncdhw",
             {"orig_input_shape": t([2, 3, 4, 5, 4], "int32"),
              "grad": t(grad.transpose(0, 4, 1, 2, 3))},
             {"ksize": _ncdhw(ksize), "strides": _ncdhw(strides), "padding": "SAME"},
             atol=1e-6),
        # The CPU reads a gradient of the wrong shape as it comes; KVU refuses it.
        Case("AvgPool3DGrad/wrong_grad", "AvgPool3DGrad",
             {"orig_input_shape": t([2, 4, 5, 4, 3], "int32"), "grad": t(grad[:, :, :2])},
             attrs, error=Raises("InvalidArgumentError",
                                 "Expected grad shape to be [2,2,3,4,3], but got [2,2,2,4,3]")),
        Case("MaxPool3D/depth_window", "MaxPool3D", {"input": t(_values([1, 4, 4, 4, 4]))},
             {"ksize": [1, 2, 2, 2, 2], "strides": [1, 2, 2, 2, 2], "padding": "VALID"},
             expect_error=Raises(
                 "UnimplementedError", "Pooling is not yet supported on the depth dimension")),
    ])


# ---- fused convolutions -------------------------------------------------------------------------

_FUSED_2D = [
    ["BiasAdd"], ["BiasAdd", "Relu"], ["BiasAdd", "Relu6"], ["BiasAdd", "Elu"],
    ["BiasAdd", "LeakyRelu"], ["BiasAdd", "Add"], ["BiasAdd", "Add", "Relu"],
    ["BiasAdd", "Add", "Relu6"], ["BiasAdd", "Add", "Elu"], ["BiasAdd", "Add", "LeakyRelu"],
    ["FusedBatchNorm"], ["FusedBatchNorm", "Relu"], ["FusedBatchNorm", "Relu6"],
    ["FusedBatchNorm", "Elu"], ["FusedBatchNorm", "LeakyRelu"],
    ["Relu"], ["Relu6"], ["Elu"], ["LeakyRelu"],
]


def _fused_args(ops, channels, out_shape):
    f32 = lambda v: np.asarray(v, np.float32)  # noqa: E731
    if ops[0] == "FusedBatchNorm":
        return [f32(_values([channels], 0.5, 2.0)), f32(_values([channels])),
                f32(_values([channels])), f32(_values([channels], 0.1, 2.0))]
    if ops[0] != "BiasAdd":
        return []
    bias = [f32(_values([channels]) * 3)]
    return bias + [f32(_values(out_shape) * 3)] if "Add" in ops else bias


@pytest.mark.parametrize("rank", [4, 5])
def test_fused_convolutions_equal_the_separate_ops_on_the_cpu(kvu, rank):
    op = "_FusedConv2D" if rank == 4 else "_FusedConv3D"
    lists = _FUSED_2D if rank == 4 else [o for o in _FUSED_2D if o[0] != "FusedBatchNorm"]
    x_last = np.asarray(_values([2, 6, 7, 3] if rank == 4 else [2, 4, 5, 4, 3]), np.float32)
    f = np.asarray(_values([3, 3, 3, 4] if rank == 4 else [2, 3, 3, 3, 4]), np.float32)
    out_last = [2, 3, 4, 4] if rank == 4 else [2, 2, 3, 2, 4]
    strides_last = [1] + [2] * (rank - 2) + [1]
    for fmt in ("NHWC", "NCHW"):
        first = fmt == "NCHW"
        to_first = [0, rank - 1] + list(range(1, rank - 1))
        x = x_last.transpose(to_first) if first else x_last
        strides = [strides_last[i] for i in to_first] if first else strides_last
        data_format = {(4, False): "NHWC", (4, True): "NCHW", (5, False): "NDHWC",
                       (5, True): "NCDHW"}[rank, first]
        for ops in lists:
            args = _fused_args(ops, 4, out_last)
            if "Add" in ops and first:
                args[1] = args[1].transpose(to_first)
            attrs = {"T": "dtype:float32", "num_args": len(args), "fused_ops": ops,
                     "strides": strides, "padding": "SAME", "data_format": data_format,
                     "dilations": [1] * rank, "epsilon": 1e-3, "leakyrelu_alpha": 0.2}
            got = kvu.call("kvu_graph_op", op, [x, f, *args], attrs)
            want = kvu.call("cpu_fused_conv", x, f, args, ops, strides, "SAME", data_format)
            what = f"{op} {fmt} {ops}"
            assert got[0] == "ok", (what, got)
            assert got[2] > 0, f"{what}: nothing launched on the device"
            np.testing.assert_allclose(got[1][0], want[1], atol=1e-4, rtol=1e-5, err_msg=what)


def test_fused_convolution_refusals(kvu):
    x = np.asarray(_values([1, 5, 5, 3]), np.float32)
    f = np.asarray(_values([3, 3, 3, 4]), np.float32)
    bias = np.zeros([4], np.float32)
    base = {"T": "dtype:float32", "strides": [1, 1, 1, 1], "padding": "SAME"}
    cases = [
        ("_FusedConv2D", [x, f, bias], dict(base, num_args=1, fused_ops=["Relu", "BiasAdd"]),
         "UnimplementedError", "Fusion is not implemented: [Relu,BiasAdd]"),
        ("_FusedConv2D", [x, f, bias, bias], dict(base, num_args=2, fused_ops=["BiasAdd", "Relu"]),
         "InvalidArgumentError", "with BiasAdd must have one extra argument: bias."),
        ("_FusedConv3D", [x[None], f[None], bias, bias, bias, bias],
         dict(base, num_args=4, fused_ops=["FusedBatchNorm"], strides=[1] * 5),
         "UnimplementedError", "Fusion is not implemented: [FusedBatchNorm]"),
        ("_FusedConv2D", [x, f], dict(base, num_args=0, fused_ops=[]),
         "InvalidArgumentError", "Fused Conv2D must have at least one fused op."),
        ("_FusedConv2D", [x, f, np.zeros([5], np.float32)],
         dict(base, num_args=1, fused_ops=["BiasAdd"]), "InvalidArgumentError",
         "Must provide as many biases"),
    ]
    for op, inputs, attrs, cls, text in cases:
        got = kvu.call("kvu_graph_op", op, inputs, attrs)
        assert got[0] == "error" and got[1] == cls and text in got[2], (op, attrs, got)


# ---- the device's own ops -----------------------------------------------------------------------

def test_kavero_max_pool_then_its_gradient_as_separate_calls(kvu):
    x = np.asarray(_values([2, 7, 6, 3], -5.0, -1.0), np.float32)
    dy = np.asarray(_values([2, 4, 3, 3]), np.float32)
    attrs = {"T": "dtype:float32", "ksize": [1, 3, 2, 1], "strides": [1, 2, 2, 1],
             "padding": "SAME"}
    want = kvu.call("cpu_max_pool_and_grad", x, dy, attrs["ksize"], attrs["strides"], "SAME")
    assert want[0] == "ok", want
    for tidx in ("uint8", "int16"):
        fwd = kvu.call("kvu_graph_op", "KaveroMaxPool", [x], dict(attrs, Tidx="dtype:" + tidx),
                       2)
        assert fwd[0] == "ok" and fwd[2] > 0, (tidx, fwd)
        indices, values = fwd[1]
        np.testing.assert_array_equal(values, want[1])
        assert indices.dtype == np.dtype(tidx)
        bwd = kvu.call("kvu_graph_op", "KaveroMaxPoolGrad",
                       [np.asarray(x.shape, np.int32), indices, dy, x, values],
                       dict(attrs, Tidx="dtype:" + tidx), 1)
        assert bwd[0] == "ok" and bwd[2] > 0, (tidx, bwd)
        np.testing.assert_allclose(bwd[1][0], want[2], atol=1e-6)
    # orig_input_shape must be a list of 4 sizes: the kernel refuses 5, shape inference a matrix.
    bad = kvu.call("kvu_graph_op", "KaveroMaxPoolGrad",
                   [np.asarray([2, 7, 6, 3, 1], np.int32), indices, dy, x, values],
                   dict(attrs, Tidx="dtype:int16"), 1)
    assert bad[0] == "error" and bad[1] == "InvalidArgumentError", bad
    assert "orig_input_shape dim 0 must contain 4 values" in bad[2], bad
    bad = kvu.call("kvu_graph_op", "KaveroMaxPoolGrad",
                   [np.asarray([[2, 7], [6, 3]], np.int32), indices, dy, x, values],
                   dict(attrs, Tidx="dtype:int16"), 1)
    assert bad[0] == "error" and "Shape must be rank 1 but is rank 2" in bad[2], bad


def test_padded_convolution_ops_equal_conv2d_of_the_padded_input(kvu):
    x = np.asarray(_values([2, 6, 5, 3]), np.float32)
    f = np.asarray(_values([3, 2, 3, 4]), np.float32)
    add = np.asarray([0, 0, 1, 2, 2, 1, 0, 0], np.int32)  # NHWC pairs of the folded Pad
    attrs = {"T": "dtype:float32", "strides": [1, 2, 1, 1], "padding": "VALID",
             "additional_paddings": add}
    want = kvu.call("cpu_padded_conv", x, f, add, attrs["strides"])
    assert want[0] == "ok", want
    y, dy = want[1], np.asarray(_values(want[1].shape), np.float32)
    got = kvu.call("kvu_graph_op", "KaveroConv2DWithPadding", [x, f], attrs)
    assert got[0] == "ok" and got[2] > 0, got
    np.testing.assert_allclose(got[1][0], y, atol=1e-5)
    grads = kvu.call("cpu_padded_conv_grads", x, f, add, attrs["strides"], dy)
    dx = kvu.call("kvu_graph_op", "KaveroConv2DWithPaddingBackpropInput",
                  [np.asarray(x.shape, np.int32), f, dy], attrs)
    dw = kvu.call("kvu_graph_op", "KaveroConv2DWithPaddingBackpropFilter",
                  [x, np.asarray(f.shape, np.int32), dy], attrs)
    for name, res, want_grad in (("dx", dx, grads[1]), ("dw", dw, grads[2])):
        assert res[0] == "ok" and res[2] > 0, (name, res)
        np.testing.assert_allclose(res[1][0], want_grad, atol=1e-4, err_msg=name)


@pytest.mark.parametrize("op, inputs, attrs, want", [
    ("KaveroMaxPool", [[2, 7, 6, 3]],
     {"ksize": [1, 3, 2, 1], "strides": [1, 2, 2, 1], "padding": "SAME"},
     [[2, 4, 3, 3], [2, 4, 3, 3]]),
    ("KaveroMaxPool", [[2, 3, 7, 6]],
     {"ksize": [1, 1, 2, 2], "strides": [1, 1, 2, 2], "padding": "VALID",
      "data_format": "NCHW"}, [[2, 3, 3, 3], [2, 3, 3, 3]]),
    ("KaveroMaxPool", [[2, 7, 6, 3]],
     {"ksize": [1, 2, 2, 1], "strides": [1, 2, 2, 1, 1], "padding": "SAME"},
     "MaxPool requires the stride attribute to contain 4 values, but got: 5"),
    ("KaveroMaxPool", [[2, 7, 6, 3]],
     {"ksize": [1, 3, 3, 1], "strides": [1, 1, 1, 1], "padding": "EXPLICIT",
      "explicit_paddings": [0, 0, 1, 1, 2, 0, 0, 0]}, [[2, 7, 6, 3], [2, 7, 6, 3]]),
    ("KaveroConv2DWithPadding", [[2, 6, 5, 3], [3, 2, 3, 4]],
     {"strides": [1, 2, 1, 1], "padding": "VALID",
      "additional_paddings": np.asarray([0, 0, 1, 2, 2, 1, 0, 0], np.int32)}, [[2, 4, 7, 4]]),
    ("KaveroConv2DWithPadding", [[2, 3, 6, 5], [3, 2, 3, 4]],
     {"strides": [1, 1, 1, 1], "padding": "SAME", "data_format": "NCHW",
      "additional_paddings": np.asarray([0, 0, 0, 0, 1, 1, 0, 0], np.int32)}, [[2, 4, 8, 5]]),
])
def test_shape_functions_of_the_device_ops(kvu, op, inputs, attrs, want):
    got = kvu.call("graph_op_shapes", op, inputs, attrs)
    if isinstance(want, str):
        assert got[0] == "error" and want in got[2], got
    else:
        assert got == ["ok", want], got


def test_shape_functions_with_shape_inputs(kvu):
    # The gradients' shapes are the values of their size inputs; KaveroMaxPoolV2's window is a
    # constant input (unknown while it is not).
    got = kvu.call("graph_op_shapes_const", "KaveroMaxPoolV2",
                   [("float32", [2, 7, 6, 3]), ("const", [1, 2, 2, 1]), ("const", [1, 2, 2, 1])],
                   {"padding": "VALID"}, 2)
    assert got == ["ok", [[2, 3, 3, 3], [2, 3, 3, 3]]], got
    got = kvu.call("graph_op_shapes_const", "KaveroMaxPoolV2",
                   [("float32", [2, 7, 6, 3]), ("int32", [4]), ("const", [1, 2, 2, 1])],
                   {"padding": "VALID"}, 2)
    assert got == ["ok", [None, None]], got
    got = kvu.call("graph_op_shapes_const", "KaveroMaxPoolV2",
                   [("float32", [2, 7, 6, 3]), ("const", [1, 2, 2]), ("const", [1, 2, 2, 1])],
                   {"padding": "VALID"}, 2)
    assert got[0] == "error", got
    got = kvu.call("graph_op_shapes_const", "KaveroMaxPoolGrad",
                   [("const", [2, 7, 6, 3]), ("int16", [2, 4, 3, 3]), ("float32", [2, 4, 3, 3]),
                    ("float32", [2, 7, 6, 3]), ("float32", [2, 4, 3, 3])],
                   {"ksize": [1, 2, 2, 1], "strides": [1, 2, 2, 1], "padding": "SAME",
                    "Tidx": "dtype:int16"}, 1)
    assert got == ["ok", [[2, 7, 6, 3]]], got
    got = kvu.call("graph_op_shapes_const", "KaveroConv2DWithPaddingBackpropInput",
                   [("const", [2, 6, 5, 3]), ("float32", [3, 2, 3, 4]),
                    ("float32", [2, 3, 7, 4])],
                   {"strides": [1, 2, 1, 1], "padding": "VALID",
                    "additional_paddings": np.zeros([8], np.int32)}, 1)
    assert got == ["ok", [[2, 6, 5, 3]]], got


# ---- registrations ------------------------------------------------------------------------------

def test_registrations_of_the_3d_fused_and_device_ops(kvu):
    from kvu_tester import kernel_def
    f = ["DT_FLOAT", "DT_BFLOAT16"]
    want = {
        "Conv3D": [kernel_def("Conv3D", [("T", [ty])], ()) for ty in f],
        "Conv3DBackpropFilterV2": [kernel_def("Conv3DBackpropFilterV2", [("T", [ty])],
                                              ["filter_sizes"]) for ty in f],
        "Conv3DBackpropInputV2": [
            kernel_def("Conv3DBackpropInputV2", [("Tshape", [sh]), ("T", [ty])], ["input_sizes"])
            for ty in f for sh in ("DT_INT32", "DT_INT64")],
        "MaxPool3D": [kernel_def("MaxPool3D", [("T", [ty])], ()) for ty in f],
        "MaxPool3DGrad": [kernel_def("MaxPool3DGrad", [("T", [ty]), ("TInput", [ty])], ())
                          for ty in f],
        "AvgPool3D": [kernel_def("AvgPool3D", [("T", [ty])], ()) for ty in f],
        "AvgPool3DGrad": [kernel_def("AvgPool3DGrad", [("T", [ty])], ["orig_input_shape"])
                          for ty in f],
        "_FusedConv2D": [kernel_def("_FusedConv2D", [("T", [ty])], ()) for ty in f],
        "_FusedConv3D": [kernel_def("_FusedConv3D", [("T", [ty])], ()) for ty in f],
        "KaveroMaxPool": [kernel_def("KaveroMaxPool", [("T", [ty]), ("Tidx", [ix])], ())
                          for ty in f for ix in ("DT_UINT8", "DT_INT16")],
        "KaveroMaxPoolGradV2": [
            kernel_def("KaveroMaxPoolGradV2", [("T", [ty]), ("Tidx", [ix])],
                       ["ksize", "strides", "orig_input_shape"])
            for ty in f for ix in ("DT_UINT8", "DT_INT16")],
        "KaveroConv2DWithPadding": [kernel_def("KaveroConv2DWithPadding", [("T", [ty])], ())
                                    for ty in f],
        "KaveroConv2DWithPaddingBackpropInput": [
            kernel_def("KaveroConv2DWithPaddingBackpropInput", [], ["input_sizes"])],
    }
    found = kvu.call("registered_kvu_kernels", list(want))
    import json
    canon = lambda d: json.dumps(d, sort_keys=True)  # noqa: E731
    for op, defs in want.items():
        assert sorted(map(canon, found[op])) == sorted(map(canon, defs)), op


_PYRAMID = [("float32", [2, 16, 16, 5]), ("float32", [2, 8, 8, 5]), ("int32", [2, 1]),
            ("float32", [2, 7, 4]), ("int32", [2, 7, 1])]
_PYRAMID_GRAD = _PYRAMID[:2] + [("float32", [2, 7, 3, 4, 5])] + _PYRAMID[2:]


@pytest.mark.parametrize("op, inputs, attrs, outputs, want", [
    ("PyramidRoiAlign", _PYRAMID, {"output_size": [3, 4], "sampling_ratio": 2}, 1,
     [[2, 7, 3, 4, 5]]),
    ("PyramidRoiAlign", _PYRAMID, {"output_size": [3, 4, 1]}, 1,
     "PyramidRoiAlign requires the output_size attribute to contain 2 values, but got: 3"),
    ("PyramidRoiAlign", _PYRAMID, {"output_size": [3, 0]}, 1,
     "output_size[1] must be positive, got 0"),
    ("PyramidRoiAlign", _PYRAMID, {"output_size": [3, 4], "sampling_ratio": 3}, 1,
     "sampling_ratio must be 1 or 2, got 3"),
    ("PyramidRoiAlignGradImages", _PYRAMID_GRAD,
     {"image_pyramid_shapes": ("shapes", [[16, 16], [8, 8]])}, 2, [[2, 16, 16, 5], [2, 8, 8, 5]]),
    ("PyramidRoiAlignGradImages", _PYRAMID_GRAD,
     {"image_pyramid_shapes": ("shapes", [[16, 16], [8, 8], [4, 4]])}, 2,
     "image_pyramid_shapes: must have 2 shapes, got 3"),
    ("PyramidRoiAlignGradImages", _PYRAMID_GRAD,
     {"image_pyramid_shapes": ("shapes", [[16, 16], [0, 5]])}, 2,
     "image_pyramid_shapes: must be +ve dimensions, got [0,5]"),
    ("PyramidRoiAlignGradImages", _PYRAMID_GRAD[:2] + [("float32", [2, 7, 3, 5])] +
     _PYRAMID_GRAD[3:], {"image_pyramid_shapes": ("shapes", [[16, 16], [8, 8]])}, 2,
     "Shape must be rank 5 but is rank 4"),
])
def test_shape_functions_of_the_pyramid_roi_align_ops(kvu, op, inputs, attrs, outputs, want):
    got = kvu.call("graph_op_shapes_const", op, inputs, dict(attrs, num_pyramid_levels=2),
                   outputs)
    if isinstance(want, str):
        assert got[0] == "error" and want in got[2], got
    else:
        assert got == ["ok", want], got
