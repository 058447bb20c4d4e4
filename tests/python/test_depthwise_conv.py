""""DepthwiseConv2dNative" on KVU (a grouped convolution, one group per input channel) against
TensorFlow's CPU (kvu_tester.py).

The CPU kernel takes only NHWC data, silently ignores dilations and refuses unequal strides:
those cases run on KVU as asked and on the CPU as one Conv2D per input channel
(`depthwise_conv2d` in kvu_functions.py). Its bfloat16 kernel returns no data, so bfloat16
cases are judged against its float32 result of the same rounded inputs. A Keras DepthwiseConv2D
layer's training steps close the loop.
"""
import numpy as np

from kvu_tester import Case, Raises, kernel_def, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_RNG = np.random.RandomState(31)


def _values(shape):
    return _RNG.uniform(-1.0, 1.0, size=shape)


def _tol(dtype, window):
    if dtype == "bfloat16":
        return {"oracle": ("bfloat16", "float32"), "ulps": 2}
    return {"atol": 3e-6 * window}


def _nchw(values, pairs=False):
    if pairs:
        p = [values[2 * i:2 * i + 2] for i in range(4)]
        return p[0] + p[3] + p[1] + p[2]
    return [values[0], values[3], values[1], values[2]]


# (name, padding, explicit pads in NHWC order or None, strides [rows, cols], dilation)
_GEOMETRIES = [
    ("VALID/s1", "VALID", None, [1, 1], 1),
    ("SAME/s1", "SAME", None, [1, 1], 1),
    ("SAME/s2", "SAME", None, [2, 2], 1),
    ("VALID/s2", "VALID", None, [2, 2], 1),
    ("EXPLICIT/s1", "EXPLICIT", [0, 0, 1, 2, 2, 0, 0, 0], [1, 1], 1),
    ("SAME/s1x2", "SAME", None, [1, 2], 1),
    ("VALID/d2", "VALID", None, [1, 1], 2),
    ("SAME/s2/d2", "SAME", None, [2, 2], 2),
]


def _case(name, dtype, fmt, x_nhwc, f, padding, explicit, strides, dilation):
    tol = _tol(dtype, f.shape[0] * f.shape[1])
    nhwc_attrs = {"strides": [1, *strides, 1], "padding": padding,
                  "dilations": [1, dilation, dilation, 1]}
    if explicit:
        nhwc_attrs["explicit_paddings"] = explicit
    label = f"DepthwiseConv2dNative/{dtype}/{fmt}/m{f.shape[3]}/{name}"
    if fmt == "NHWC" and dilation == 1 and strides[0] == strides[1]:
        # What the CPU kernel itself computes.
        return Case(label, "DepthwiseConv2dNative",
                    {"input": t(x_nhwc, dtype), "filter": t(f, dtype)}, nhwc_attrs, **tol)
    attrs = dict(nhwc_attrs)
    inputs = {"input": t(x_nhwc, dtype), "filter": t(f, dtype)}
    if fmt == "NCHW":
        inputs["input"] = t(x_nhwc.transpose(0, 3, 1, 2), dtype)
        attrs.update(data_format="NCHW", strides=_nchw(attrs["strides"]),
                     dilations=_nchw(attrs["dilations"]))
        if explicit:
            attrs["explicit_paddings"] = _nchw(explicit, pairs=True)
    return Case(label, "depthwise_conv2d", inputs, attrs, **tol)


def test_depthwise_conv2d_equals_cpu_over_paddings_strides_layouts_and_multipliers(kvu):
    x = _values([2, 9, 8, 3])
    cases = []
    for multiplier in (1, 2):
        f = _values([3, 2, 3, multiplier])
        for fmt in ("NHWC", "NCHW"):
            cases += [_case(geometry[0], "float32", fmt, x, f, *geometry[1:])
                      for geometry in _GEOMETRIES]
            cases += [_case(geometry[0], "bfloat16", fmt, x, f, *geometry[1:])
                      for geometry in (_GEOMETRIES[1], _GEOMETRIES[3], _GEOMETRIES[4])]
    # A layer of the size small mobile networks use: many channels, several blocks of the node.
    cases.append(_case("wide", "float32", "NHWC", _values([2, 16, 16, 32]),
                       _values([3, 3, 32, 1]), "SAME", None, [1, 1], 1))
    cases.append(_case("wide", "float32", "NCHW", _values([2, 16, 16, 32]),
                       _values([3, 3, 32, 2]), "SAME", None, [2, 2], 1))
    kvu.check(cases)


def test_depthwise_conv2d_empty_results_and_bad_inputs_like_the_cpu(kvu):
    x = t(_values([2, 8, 8, 3]))
    f = t(_values([3, 3, 3, 2]))
    same = {"strides": [1, 1, 1, 1], "padding": "SAME"}
    op = "DepthwiseConv2dNative"
    kvu.check([
        # Results without elements need no node.
        Case("empty_batch", op, {"input": t(np.zeros([0, 8, 8, 3])), "filter": f}, same,
             launches=False),
        Case("filter_larger_than_input", op, {"input": x, "filter": t(_values([9, 9, 3, 2]))},
             {"strides": [1, 1, 1, 1], "padding": "VALID"}, launches=False),
        Case("zero_multiplier", op, {"input": x, "filter": t(np.zeros([3, 3, 3, 0]))}, same,
             launches=False),
        Case("no_channels", op,
             {"input": t(np.zeros([2, 8, 8, 0])), "filter": t(np.zeros([3, 3, 0, 2]))}, same,
             launches=False),
        # The grouped view divides any input depth: the filter's own depth must be checked.
        Case("depth_mismatch", op, {"input": t(_values([2, 8, 8, 6])), "filter": f}, same,
             expect_error=Raises("InvalidArgumentError",
                                 "input and filter must have the same depth: 6 vs 3")),
        Case("depth_mismatch_divides", op,
             {"input": t(_values([2, 8, 8, 4])), "filter": t(_values([3, 3, 2, 2]))}, same,
             expect_error=Raises("InvalidArgumentError",
                                 "input and filter must have the same depth: 4 vs 2")),
        Case("input_rank", op, {"input": t(_values([8, 8, 3])), "filter": f}, same,
             expect_error=Raises("InvalidArgumentError", "input must be 4-dimensional[8,8,3]")),
        Case("filter_rank", op, {"input": x, "filter": t(_values([3, 3, 3]))}, same,
             expect_error=Raises("InvalidArgumentError", "filter must be 4-dimensional: [3,3,3]")),
        Case("batch_stride", op, {"input": x, "filter": f},
             {"strides": [2, 1, 1, 1], "padding": "SAME"},
             expect_error=Raises("InvalidArgumentError",
                                 "Current implementation does not yet support strides in",
                                 "batch and depth dimensions")),
        Case("explicit_pads_count", op, {"input": x, "filter": f},
             {"strides": [1, 1, 1, 1], "padding": "EXPLICIT",
              "explicit_paddings": [0, 0, 1, 1, 1, 1]},
             expect_error=Raises("InvalidArgumentError",
                                 "explicit_paddings attribute must contain 8 values, but got: 6")),
    ])


def test_depthwise_gradients_refuse_mismatched_depths_like_the_cpu(kvu):
    # Input depth 4 under a filter of depth 2 and multiplier 2: the grouped view alone would
    # take it for four groups of one output each.
    same = {"strides": [1, 1, 1, 1], "padding": "SAME"}
    dy = t(_values([2, 8, 8, 4]))
    kvu.check([
        Case("DepthwiseConv2dNativeBackpropInput/depth", "DepthwiseConv2dNativeBackpropInput",
             {"input_sizes": t([2, 8, 8, 4], "int32"), "filter": t(_values([3, 3, 2, 2])),
              "out_backprop": dy}, same,
             expect_error=Raises("InvalidArgumentError",
                                 "DepthwiseConv2DBackpropInput: input and filter must have",
                                 "the same in_depth")),
        Case("DepthwiseConv2dNativeBackpropFilter/depth", "DepthwiseConv2dNativeBackpropFilter",
             {"input": t(_values([2, 8, 8, 4])), "filter_sizes": t([3, 3, 2, 2], "int32"),
              "out_backprop": dy}, same,
             expect_error=Raises("InvalidArgumentError",
                                 "DepthwiseConv2DBackpropFilter: input and filter must have",
                                 "the same in_depth")),
    ])


def test_depthwise_conv2d_kernels_are_float32_and_bfloat16(kvu):
    found = kvu.call("registered_kvu_kernels", ["DepthwiseConv2dNative"])
    want = [kernel_def("DepthwiseConv2dNative", [("T", [ty])])
            for ty in ("DT_FLOAT", "DT_BFLOAT16")]
    assert sorted(found["DepthwiseConv2dNative"], key=str) == sorted(want, key=str)


def test_keras_depthwise_layer_training_equals_cpu(kvu):
    on_kvu = kvu.call("depthwise_layer_step", "/device:KVU:0")
    on_cpu = kvu.call("depthwise_layer_step", "/device:CPU:0")
    assert "error" not in on_kvu, on_kvu["error"]
    assert "error" not in on_cpu, on_cpu["error"]
    assert all("KVU:0" in d for d in on_kvu["devices"]), on_kvu["devices"]
    assert min(on_kvu["launched"]) > 0, on_kvu["launched"]
    np.testing.assert_allclose(on_kvu["losses"], on_cpu["losses"], rtol=1e-5)
    assert on_kvu["losses"][1] != on_kvu["losses"][0]  # the first step changed the weights
    assert len(on_kvu["weights"]) == len(on_cpu["weights"])
    for i, (got, want) in enumerate(zip(on_kvu["weights"], on_cpu["weights"])):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6, err_msg=f"weight {i}")
