"""CropAndResize with both gradients, LRN/LRNGrad, Digamma and Erfinv on KVU against TensorFlow's
CPU kernels, op by op (kvu_tester.py: soft placement off, every output compared, the work must
run on the device); their registrations and refusals. Graph-mode runs, the resampler and the
out-of-range box indices are in test_image_sampling_graphs.py.
"""
import numpy as np
import pytest

from kvu_tester import Case, KvuTester, Raises, kernel_def, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_RNG = np.random.RandomState(44)


def _values(shape, low=-1.0, high=1.0):
    return _RNG.uniform(low, high, size=shape)


_IMAGE = _values([2, 9, 11, 3])
# In the image, beyond it on every side, a 1 x 1 box, a box upside down.
_BOXES = np.array([[0.1, 0.2, 0.8, 0.9], [-0.3, -0.2, 1.4, 1.1], [0.5, 0.5, 0.5, 0.5],
                   [0.9, 0.7, 0.2, 0.1]])
_BOX_IND = [0, 1, 1, 0]


def _crop(name, method, crop_size, **kw):
    return Case(f"CropAndResize/{method}/{name}", "CropAndResize",
                {"image": t(_IMAGE), "boxes": t(_BOXES), "box_ind": t(_BOX_IND, "int32"),
                 "crop_size": t(crop_size, "int32")},
                {"method": method, "extrapolation_value": 0.5}, **kw)


def test_crop_and_resize_and_its_gradients_equal_the_cpu(kvu):
    cases = []
    for method in ("bilinear", "nearest"):
        for name, size in (("5x4", [5, 4]), ("1x1", [1, 1]), ("1x6", [1, 6])):
            cases.append(_crop(name, method, size))
        # Both gradients through the tape: CropAndResizeGradImage and CropAndResizeGradBoxes.
        cases.append(_crop("tape", method, [5, 4], grad=["image", "boxes"],
                           dy=t(_values([4, 5, 4, 3]))))
        cases.append(Case(f"CropAndResizeGradImage/{method}", "CropAndResizeGradImage",
                          {"grads": t(_values([4, 3, 7, 3])), "boxes": t(_BOXES),
                           "box_ind": t(_BOX_IND, "int32"),
                           "image_size": t([2, 9, 11, 3], "int32")},
                          {"T": "dtype:float32", "method": method}))
    for dtype in ("float32", "int8", "uint16", "int32", "int16", "uint8"):
        image = _values([2, 9, 11, 3], 0, 100) if dtype != "float32" else _IMAGE
        cases.append(Case(f"CropAndResizeGradBoxes/{dtype}", "CropAndResizeGradBoxes",
                          {"grads": t(_values([4, 3, 1, 3])), "image": t(image, dtype),
                           "boxes": t(_BOXES), "box_ind": t(_BOX_IND, "int32")}))
    kvu.check(cases)


def _many_boxes(n):
    """An image gradient of `n` boxes of a 2 x 9 x 11 x 1 batch; boxes 0, 1, 2, ... repeat the
    four boxes of the other cases and alternate between the images."""
    rng = np.random.RandomState(n % 1000)
    return Case(f"CropAndResizeGradImage/{n}_boxes", "CropAndResizeGradImage",
                {"grads": t(rng.uniform(-1, 1, [n, 2, 3, 1])), "boxes": t(np.resize(_BOXES, [n, 4])),
                 "box_ind": t(np.arange(n) % 2, "int32"), "image_size": t([2, 9, 11, 1], "int32")},
                {"T": "dtype:float32", "method": "bilinear"}, ulps=64, atol=1e-4)


# The quad tree that indexes the boxes numbers them in int16: 32,766 is the most it lists, and
# more boxes are taken without it. The stand-in's default generation is 4; 6 is another. The
# CPU oracle runs on one thread: TensorFlow 2.8's CPU kernel shards the boxes over threads that
# add into the same image elements unguarded, and loses sums once the work is split.
@pytest.mark.parametrize("generation", [4, 6])
def test_image_gradient_of_more_boxes_than_the_quad_tree_indexes(generation):
    env = {"KVUSIM_DEVICE_TYPE": str(generation), "TF_NUM_INTRAOP_THREADS": "1"}
    with KvuTester.fresh(env) as tester:
        tester.check([_many_boxes(n) for n in (32766, 32767, 50000)])


def test_crop_and_resize_empty_results_and_bad_inputs(kvu):
    image, boxes, ind = t(_IMAGE), t(_BOXES), t(_BOX_IND, "int32")
    fwd = "CropAndResize"
    positive = Raises("InvalidArgumentError", "crop dimensions must be positive")
    cpu_refuses = Raises("InvalidArgumentError")
    kvu.check([
        Case("no_boxes", fwd, {"image": image, "boxes": t(np.zeros([0, 4])),
                               "box_ind": t([], "int32"), "crop_size": t([3, 3], "int32")},
             launches=False),
        # No box reaches the image: the image gradient is zeros.
        Case("grad_image_no_boxes", "CropAndResizeGradImage",
             {"grads": t(np.zeros([0, 3, 3, 3])), "boxes": t(np.zeros([0, 4])),
              "box_ind": t([], "int32"), "image_size": t([2, 4, 5, 3], "int32")},
             {"T": "dtype:float32"}),
        # Gradients of crops without rows or columns.
        Case("grad_image_empty_crops", "CropAndResizeGradImage",
             {"grads": t(np.zeros([4, 0, 7, 3])), "boxes": boxes, "box_ind": ind,
              "image_size": t([2, 9, 11, 3], "int32")}, {"T": "dtype:float32"},
             expect_error=Raises("InvalidArgumentError", "grads dimensions must be positive")),
        Case("grad_boxes_empty_crops", "CropAndResizeGradBoxes",
             {"grads": t(np.zeros([4, 3, 0, 3])), "image": image, "boxes": boxes,
              "box_ind": ind},
             expect_error=Raises("InvalidArgumentError", "grads dimensions must be positive")),
        # Without channels: empty results, no node.
        Case("grad_boxes_no_channels", "CropAndResizeGradBoxes",
             {"grads": t(np.zeros([4, 3, 2, 0])), "image": t(np.zeros([2, 9, 11, 0])),
              "boxes": boxes, "box_ind": ind}),
        Case("negative_crop", fwd, {"image": image, "boxes": boxes, "box_ind": ind,
                                    "crop_size": t([-1, 5], "int32")}, expect_error=positive),
        Case("zero_crop", fwd, {"image": image, "boxes": boxes, "box_ind": ind,
                                "crop_size": t([3, 0], "int32")}, expect_error=positive),
        Case("grad_image_no_rows", "CropAndResizeGradImage",
             {"grads": t(_values([4, 3, 7, 3])), "boxes": boxes, "box_ind": ind,
              "image_size": t([2, 0, 11, 3], "int32")}, {"T": "dtype:float32"},
             expect_error=Raises("InvalidArgumentError", "image dimensions must be positive")),
        Case("image_rank", fwd, {"image": t(_values([9, 11, 3])), "boxes": boxes, "box_ind": ind,
                                 "crop_size": t([3, 3], "int32")},
             error=Raises("InvalidArgumentError", "image tensor must be 4-dimensional"),
             cpu_error=cpu_refuses),
        Case("boxes_width", fwd, {"image": image, "boxes": t(_values([4, 3])), "box_ind": ind,
                                  "crop_size": t([3, 3], "int32")},
             error=Raises("InvalidArgumentError", "boxes tensor must have width = 4"),
             cpu_error=cpu_refuses),
        Case("box_count", fwd, {"image": image, "boxes": boxes, "box_ind": t([0, 1], "int32"),
                                "crop_size": t([3, 3], "int32")},
             error=Raises("InvalidArgumentError",
                          "boxes and box_ind tensors must have the same number of boxes"),
             cpu_error=cpu_refuses),
        Case("crop_size_length", fwd, {"image": image, "boxes": boxes, "box_ind": ind,
                                       "crop_size": t([3, 3, 3], "int32")},
             error=Raises("InvalidArgumentError", "crop_size tensor must have 2 elements"),
             cpu_error=cpu_refuses),
        Case("grad_boxes_depth", "CropAndResizeGradBoxes",
             {"grads": t(_values([4, 3, 1, 2])), "image": image, "boxes": boxes, "box_ind": ind},
             error=Raises("InvalidArgumentError", "image, grads depth differ"),
             cpu_error=cpu_refuses),
        Case("grad_image_size_length", "CropAndResizeGradImage",
             {"grads": t(_values([4, 3, 7, 3])), "boxes": boxes, "box_ind": ind,
              "image_size": t([2, 9, 11], "int32")}, {"T": "dtype:float32"},
             error=Raises("InvalidArgumentError", "image_size tensor must have 4 elements"),
             cpu_error=cpu_refuses),
    ])


def test_crop_and_resize_refuses_boxes_that_are_not_finite(kvu):
    # The CPU checks every coordinate before it crops; so does KVU, in every road: eager, with
    # the gradients' tape, and in a tf.function with clustering on and off.
    not_finite = Raises("InvalidArgumentError",
                        "Boxes contains at least one element that is not finite")
    cases = []
    for value in (np.nan, np.inf, -np.inf):
        for corner in (0, 3):
            boxes = _BOXES.copy()
            boxes[2, corner] = value
            inputs = {"image": t(_IMAGE), "boxes": t(boxes), "box_ind": t(_BOX_IND, "int32"),
                      "crop_size": t([3, 4], "int32")}
            for method in ("bilinear", "nearest"):
                attrs = {"method": method, "extrapolation_value": 0.5}
                name = f"CropAndResize/{method}/{value}@{corner}"
                cases.append(Case(name, "CropAndResize", inputs, attrs, expect_error=not_finite))
                if corner == 0:
                    cases.append(Case(name + "/tape", "CropAndResize", inputs, attrs,
                                      grad=["image", "boxes"], dy=t(_values([4, 3, 4, 3])),
                                      expect_error=not_finite))
                    for clustered in (True, False):
                        cases.append(Case(f"{name}/function/clustered{int(clustered)}",
                                          "raw_op_in_function", inputs,
                                          {"op": "CropAndResize", "clustered": clustered,
                                           **attrs}, expect_error=not_finite))
    # Boxes computed on the device inside a function, the gradients taken there too: finite
    # boxes crop on the device as on the CPU, a NaN one is refused; clustering on and off.
    nan_boxes = _BOXES.copy()
    nan_boxes[1, 2] = np.nan
    for clustered in (True, False):
        for name, boxes, expect in (("finite", _BOXES, {}),
                                    ("nan", nan_boxes, {"expect_error": not_finite})):
            cases.append(Case(f"crop_and_resize_loss_in_function/{name}/clustered{int(clustered)}",
                              "crop_and_resize_loss_in_function",
                              {"image": t(_IMAGE), "boxes": t(boxes),
                               "box_ind": t(_BOX_IND, "int32"), "crop_size": t([3, 4], "int32")},
                              {"clustered": clustered}, ulps=64, atol=1e-5, **expect))
    kvu.check(cases)


def _lrn_oracle(dtype):
    # The CPU has no bfloat16 LRN: it computes in float32 from the same rounded inputs.
    if dtype == "bfloat16":
        return {"oracle": ("bfloat16", "float32"), "ulps": 2}
    # Gradient entries are sums of terms of both signs over the window, summed in another order
    # than the CPU's band product: their last bits cancel.
    return {"ulps": 32, "atol": 4e-6}


def test_lrn_and_its_gradient_equal_the_cpu(kvu):
    x = _values([2, 3, 4, 11], 0, 2)
    cases = []
    for dtype in ("float32", "bfloat16"):
        for radius, bias, alpha, beta in ((5, 1.0, 1.0, 0.5), (1, 2.0, 0.3, 0.75), (7, 1e-4, 2e-3, 1.0)):
            attrs = {"depth_radius": radius, "bias": bias, "alpha": alpha, "beta": beta}
            name = f"{dtype}/r{radius}/b{beta}"
            cases.append(Case(f"LRN/{name}", "LRN", {"input": t(x, dtype)}, attrs,
                              grad=["input"], dy=t(_values([2, 3, 4, 11]), dtype),
                              **_lrn_oracle(dtype)))
    kvu.check(cases)


def test_lrn_limits_and_empty_input(kvu):
    x = t(_values([1, 2, 2, 9], 0, 1))
    radius = Raises("InvalidArgumentError", "cuDNN requires depth_radius in [1, 7], got: 8")
    cases = [
        Case("LRN/empty", "LRN", {"input": t(np.zeros([2, 5, 5, 0]))}, {"depth_radius": 8},
             launches=False),
        Case("LRN/radius8", "LRN", {"input": x}, {"depth_radius": 8}, error=radius),
        Case("LRNGrad/radius8", "LRNGrad", {"input_grads": x, "input_image": x, "output_image": x},
             {"depth_radius": 8}, error=radius),
        # The documented lower limit of beta itself, a float attribute: LRN and, through the
        # tape, LRNGrad compute it.
        Case("LRN/beta_at_limit", "LRN", {"input": x}, {"beta": 0.01}, grad=["input"],
             dy=t(_values([1, 2, 2, 9])), **_lrn_oracle("float32")),
        # bias is a float attribute too: its documented lower limit is computed.
        Case("LRN/bias_at_limit", "LRN", {"input": x}, {"bias": 1e-5}, grad=["input"],
             dy=t(_values([1, 2, 2, 9])), **_lrn_oracle("float32")),
        Case("LRN/beta", "LRN", {"input": x}, {"beta": 0.001},
             error=Raises("InvalidArgumentError", "cuDNN requires beta >= 0.01, got: 0.001")),
        Case("LRN/bias", "LRN", {"input": x}, {"bias": 0.0},
             error=Raises("InvalidArgumentError", "cuDNN requires bias >= 1e-5, got: 0")),
        Case("LRN/rank", "LRN", {"input": t(_values([2, 2, 9]))},
             error=Raises("InvalidArgumentError", "in must be 4-dimensional"),
             cpu_error=Raises("InvalidArgumentError")),
    ]
    kvu.check(cases)


def test_digamma_and_erfinv_equal_the_cpu(kvu):
    positive = [1e-3, 0.1, 0.5, 1.0, 1.5, 2.0, 3.7, 9.99, 10.0, 123.4, 1e5, 1e9]
    # Negative non-integers, the half-integers among them (a finite pi cot(pi x) of 0).
    negative = [-0.5, -1.5, -2.5, -0.3, -0.7, -1.2, -3.9, -10.25, -20.5]
    # The poles: NaN on both devices; -1e7 - 0.5 rounds to an integer in float32.
    poles = [0.0, -0.0, -1.0, -2.0, -7.0, -1e7 - 0.5, np.inf, -np.inf, np.nan]
    erfinv = [-2.0, -1.0, -0.999, -0.5, -1e-6, 0.0, 0.3, 0.9, 0.99999, 1.0, 1.5, np.inf, np.nan]
    kvu.check([
        Case("Digamma/positive", "Digamma", {"x": t(positive)}, ulps=16, atol=2e-6),
        Case("Digamma/negative", "Digamma", {"x": t(negative)}, ulps=16, atol=2e-5),
        Case("Digamma/poles_and_limits", "Digamma", {"x": t(poles)}),
        Case("Digamma/grid", "Digamma", {"x": t(_values([4, 5], -4, 12))}, ulps=16, atol=2e-5),
        Case("Erfinv", "Erfinv", {"x": t(erfinv)}, atol=2e-5),
        Case("Digamma/empty", "Digamma", {"x": t(np.zeros([0, 3]))}, launches=False),
        Case("Erfinv/empty", "Erfinv", {"x": t(np.zeros([2, 0]))}, launches=False),
        Case("Erfinv/grid", "Erfinv", {"x": t(_values([3, 7]))}, atol=2e-5),
    ])


_HOST = {"CropAndResize": ["crop_size"], "CropAndResizeGradImage": ["image_size"]}


def test_registrations(kvu):
    ops = ["CropAndResize", "CropAndResizeGradImage", "CropAndResizeGradBoxes", "LRN", "LRNGrad",
           "Digamma", "Erfinv", "KaveroResampler", "KaveroResamplerGrad", "Addons>Resampler",
           "Addons>ResamplerGrad"]
    found = kvu.call("registered_kvu_kernels", ops)
    want = {
        "CropAndResize": [["DT_FLOAT"]], "CropAndResizeGradImage": [["DT_FLOAT"]],
        "CropAndResizeGradBoxes": [["DT_FLOAT"], ["DT_INT32"], ["DT_INT16"], ["DT_UINT16"],
                                   ["DT_INT8"], ["DT_UINT8"]],
        "LRN": [["DT_FLOAT"], ["DT_BFLOAT16"]], "LRNGrad": [["DT_FLOAT"], ["DT_BFLOAT16"]],
        "Digamma": [["DT_FLOAT"]], "Erfinv": [["DT_FLOAT"]],
        "KaveroResampler": [["DT_FLOAT"], ["DT_BFLOAT16"]],
        "KaveroResamplerGrad": [["DT_FLOAT"], ["DT_BFLOAT16"]],
        "Addons>Resampler": [["DT_FLOAT"]], "Addons>ResamplerGrad": [["DT_FLOAT"]],
    }
    key = lambda d: str(sorted(d.items()))  # noqa: E731
    for op in ops:
        defs = [kernel_def(op, [("T", types)], _HOST.get(op, ())) for types in want[op]]
        assert sorted(map(key, found[op])) == sorted(map(key, defs)), (op, found[op])
