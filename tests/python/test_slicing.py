"""Slicing, joining and layout kernels on KVU against TensorFlow's CPU kernels (kvu_tester.py).

These ops only move elements, so every result must equal the CPU's exactly. Each table runs the
registered types over ranks 0, 1, 4 and 5 and a shape with a zero dimension, negative axes and
the int64 form of each index input; gradients go through the tape with the gradient ops on KVU
as well. Bad input must fail as on the CPU, with the same error class.
"""
import json
import subprocess
import sys

import numpy as np
import pytest

from conftest import child_env
from kvu_tester import Case, KvuTester, Raises, kernel_def, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_FLOATS = ("float32", "bfloat16")


# Refusals of rows built in loops, by row name: the class and a fragment of each device's
# message (KVU's own where it words the refusal differently).
_REFUSALS = {
    "Slice/bad/size": {"error": Raises("InvalidArgumentError",
                                       "Slice dimensions out of range of input tensor"),
        "cpu_error": Raises("InvalidArgumentError", "Expected size[0] in [0, 5], but got 6")},
    "Slice/bad/negative": {"error": Raises("InvalidArgumentError", "Negative slice dimensions"),
        "cpu_error": Raises("InvalidArgumentError", "Expected size[0] in [0, 5], but got -2")},
    "Slice/bad/begin": {"expect_error": Raises("InvalidArgumentError", "Expected size[0] in [0, 1], but got 2")},
    "Slice/bad/begin_neg": {"expect_error": Raises("InvalidArgumentError", "Expected begin[0] in [0, 5], but got -1")},
    "Slice/bad/rank": {"error": Raises("InvalidArgumentError",
                                       "Expected size of begin and shape to match input size"),
        "cpu_error": Raises("InvalidArgumentError",
                            "Expected begin and size arguments to be 1-D tensors of size")},
    "StridedSlice/bad/zero_stride": {"expect_error": Raises("InvalidArgumentError", "strides[0] must be non-zero")},
    "StridedSlice/bad/index": {"expect_error": Raises("InvalidArgumentError", "slice index 5 of dimension 0 out of bounds")},
    "StridedSlice/bad/lengths": {"expect_error": Raises("InvalidArgumentError", "Expected begin, end, and strides to be 1D equal size")},
}


def _x(dtype, shape, shift=0):
    """Distinct values of `dtype` (small enough for int8 and exact in bfloat16)."""
    n = int(np.prod(shape)) if shape else 1
    v = (np.arange(n) * 7 + shift) % 100
    if dtype == "bool":
        v = v % 3 == 0
    elif dtype in ("float32", "bfloat16"):
        v = v * 0.5 - 20.0
    elif dtype in ("int8", "int32", "int16"):
        v = v - 50
    return t(v, dtype, shape)


def _i(values, dtype="int32"):
    return t(values, dtype)


# ---- Slice -----------------------------------------------------------------------------------

_SLICES = {  # shape: (begin, size)
    "r0": ([], [], []),
    "r1": ([5], [1], [3]),
    "r4": ([2, 3, 1, 4], [0, 1, 0, 1], [2, -1, 1, 2]),
    "r5": ([2, 1, 3, 2, 2], [1, 0, 1, 0, 1], [1, 1, -1, 2, 1]),
    "zero": ([2, 0, 3], [1, 0, 1], [1, 0, 2]),
}


def test_slice_equals_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16", "int32", "int8"):
        for name, (shape, begin, size) in _SLICES.items():
            cases.append(Case(f"Slice/{dtype}/{name}", "Slice",
                              {"input": _x(dtype, shape), "begin": _i(begin),
                               "size": _i(size)}, launches=name != "zero"))
    x = _x("float32", [4, 5])
    cases.append(Case("Slice/grad", "Slice", {"input": x, "begin": _i([1, 2]),
                                              "size": _i([2, -1])}, grad=["input"]))
    kvu.check(cases)


def test_slice_refuses_windows_outside_the_input(kvu):
    x = _x("float32", [5])
    cases = [Case(f"Slice/bad/{n}", "Slice", {"input": x, "begin": _i(b), "size": _i(s)},
    **_REFUSALS.get(f"Slice/bad/{n}", {}))
             for n, b, s in (("size", [0], [6]), ("negative", [0], [-2]), ("begin", [4], [2]),
                             ("begin_neg", [-1], [1]), ("rank", [0, 0], [1, 1]))]
    kvu.check(cases)


# ---- StridedSlice ----------------------------------------------------------------------------

# Slices whose result has no elements: nothing to launch.
_EMPTY_SLICES = ("zero_dim", "empty_window")


def _ss(name, dtype, shape, begin, end, strides, index="int32", grad=False, **masks):
    attrs = {m: masks.get(m, 0) for m in ("begin_mask", "end_mask", "ellipsis_mask",
                                          "new_axis_mask", "shrink_axis_mask")}
    return Case(name, "StridedSlice",
                {"input": _x(dtype, shape), "begin": _i(begin, index), "end": _i(end, index),
                 "strides": _i(strides, index)}, attrs, grad=["input"] if grad else [],
                launches=not name.endswith(_EMPTY_SLICES), **_REFUSALS.get(name, {}))


_STRIDED = [  # name, shape, begin, end, strides, masks
    ("x[8:1:-3]", [10], [8], [1], [-3], {}),
    ("x[6:0:-2]", [10], [6], [0], [-2], {}),
    ("x[7:1:-3]", [10], [7], [1], [-3], {}),
    ("x[::-2]", [10], [0], [0], [-2], {"begin_mask": 1, "end_mask": 1}),
    ("x[::-1,1:4:2]", [4, 6], [0, 1], [0, 4], [-1, 2], {"begin_mask": 1, "end_mask": 1}),
    ("shrink", [5, 3], [2, 0], [3, 3], [1, 1], {"shrink_axis_mask": 1}),
    ("new_axis", [5, 3], [0, 0], [0, 3], [1, 1], {"new_axis_mask": 1}),
    ("ellipsis", [2, 3, 4], [0, 1], [0, 3], [1, 1], {"ellipsis_mask": 1}),
    ("two_negative", [3, 4, 5], [2, 0, 4], [0, 4, 0], [-1, 1, -2], {}),
    ("r4", [2, 3, 4, 5], [0, 1, 0, 1], [2, 3, 4, 5], [1, 1, 3, 2], {}),
    ("r5", [2, 3, 1, 4, 2], [1, 0, 0, 3, 0], [2, 3, 1, 0, 2], [1, 2, 1, -1, 1], {}),
    ("scalar", [5], [2], [3], [1], {"shrink_axis_mask": 1}),
    ("zero_dim", [2, 0, 3], [0, 0, 1], [2, 0, 3], [1, 1, 1], {}),
    ("empty_window", [6], [4], [2], [1], {}),
    ("negative_begin", [6, 4], [-3, -1], [6, 0], [1, -1], {}),
]


def test_strided_slice_equals_cpu_with_every_mask(kvu):
    cases = []
    for dtype in ("float32", "bfloat16", "int32", "int8", "bool", "uint8"):
        for name, shape, b, e, s, masks in _STRIDED:
            index = "int64" if dtype == "int32" else "int32"
            cases.append(_ss(f"StridedSlice/{dtype}/{name}", dtype, shape, b, e, s, index,
                             **masks))
    kvu.check(cases)


def test_strided_slice_gradients_use_the_forward_elements(kvu):
    cases = [_ss(f"StridedSlice/grad/{dtype}/{name}", dtype, shape, b, e, s, grad=True, **masks)
             for dtype in _FLOATS for name, shape, b, e, s, masks in _STRIDED]
    for case in cases:  # an empty window still has a gradient to fill with zeros
        case.launches = not case.name.endswith("zero_dim")
    kvu.check(cases)


def test_strided_slice_refuses_bad_specs_like_the_cpu(kvu):
    cases = [
        _ss("StridedSlice/bad/zero_stride", "float32", [4], [0], [4], [0]),
        _ss("StridedSlice/bad/index", "float32", [4], [5], [6], [1], shrink_axis_mask=1),
        _ss("StridedSlice/bad/lengths", "float32", [4, 4], [0], [1, 2], [1, 1]),
    ]
    kvu.check(cases)


# ---- ConcatV2, Concat, ConcatOffset ------------------------------------------------------------

_CONCAT_SHAPES = {  # name: (first shape, second shape, axis)
    "r1": ([3], [2], 0),
    "r4_neg": ([2, 3, 1, 4], [2, 3, 1, 2], -1),
    "r4_mid": ([2, 3, 1, 4], [2, 5, 1, 4], 1),
    "r5": ([2, 1, 3, 2, 2], [1, 1, 3, 2, 2], 0),
    "zero": ([2, 0, 3], [2, 4, 3], 1),
    "all_empty": ([0, 3], [0, 3], 1),
}


def test_concat_equals_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16", "int32", "bool", "int8", "uint8"):
        for name, (a, b, axis) in _CONCAT_SHAPES.items():
            for tidx in ("int32", "int64"):
                cases.append(Case(f"ConcatV2/{dtype}/{name}/{tidx}", "ConcatV2",
                                  {"values": [_x(dtype, a), _x(dtype, b, 3)],
                                   "axis": _i(axis, tidx)}, launches=name != "all_empty"))
    for dtype in ("float32", "int16", "uint32", "uint16", "bool"):
        cases.append(Case(f"Concat/{dtype}", "Concat",
                          {"concat_dim": _i(0), "values": [_x(dtype, [1, 4]),
                                                           _x(dtype, [3, 4], 1)]}))
    cases.append(Case("ConcatV2/one", "ConcatV2", {"values": [_x("float32", [2, 3])],
                                                   "axis": _i(0)},
                                                   expect_error=Raises(
                                                       "InvalidArgumentError", "Value for attr 'N' of 1 must be at least minimum 2")))
    for dtype in _FLOATS:
        cases.append(Case(f"ConcatV2/grad/{dtype}", "concat_pair",
                          {"a": _x(dtype, [2, 3]), "b": _x(dtype, [2, 5], 1)}, {"axis": 1},
                          grad=["a", "b"]))
    kvu.check(cases)


def test_concat_refuses_mismatched_inputs_like_the_cpu(kvu):
    f = "float32"
    cases = [
        Case("ConcatV2/bad/dims", "ConcatV2",
             {"values": [_x(f, [2, 0]), _x(f, [2, 3]), _x(f, [3, 3])], "axis": _i(1)},
             expect_error=Raises("InvalidArgumentError",
                                 "ConcatOp : Dimension 0 in both shapes must be equal: "
                                 "shape[0] = [2,0] vs. shape[2] = [3,3]")),
        Case("ConcatV2/bad/rank", "ConcatV2", {"values": [_x(f, [2, 3]), _x(f, [2])],
                                               "axis": _i(0)},
                                               expect_error=Raises(
                                                   "InvalidArgumentError", "ConcatOp : Ranks of all input tensors should match: shape[0] = [2,3]")),
        Case("ConcatV2/bad/axis", "ConcatV2", {"values": [_x(f, [2, 3]), _x(f, [2, 3])],
                                               "axis": _i(2)},
                                               expect_error=Raises(
                                                   "InvalidArgumentError", "ConcatOp : Expected concatenating dimensions in the range [-2, 2)")),
        Case("ConcatV2/bad/axis_neg", "ConcatV2", {"values": [_x(f, [2, 3]), _x(f, [2, 3])],
                                                   "axis": _i(-3)},
                                                   expect_error=Raises(
                                                       "InvalidArgumentError", "ConcatOp : Expected concatenating dimensions in the range [-2, 2)")),
        Case("Concat/bad/dims", "Concat", {"concat_dim": _i(0),
                                           "values": [_x(f, [2, 3]), _x(f, [3, 4])]},
                                           expect_error=Raises(
                                               "InvalidArgumentError",
                                               "ConcatOp : Dimension 1 in both shapes must be "
                                               "equal: shape[0] = [2,3] vs. shape[1] = [3,4]")),
    ]
    kvu.check(cases)


def test_concat_offset_runs_on_the_host(kvu):
    shapes = [_i([2, 3, 5]), _i([2, 4, 5]), _i([2, 1, 5])]
    kvu.check([
        Case("ConcatOffset/mid", "ConcatOffset", {"concat_dim": _i(1), "shape": shapes},
             launches=False),
        # -2 is the middle dimension, as above.
        Case("ConcatOffset/neg", "ConcatOffset", {"concat_dim": _i(-2), "shape": shapes},
             launches=False),
        Case("ConcatOffset/bad", "ConcatOffset", {"concat_dim": _i(3), "shape": shapes},
             launches=False,
             expect_error=Raises("InvalidArgumentError", "Concat dim is out of range: 3 vs. 3")),
        Case("ConcatOffset/mismatch", "ConcatOffset",
             {"concat_dim": _i(0), "shape": [_i([2, 3]), _i([2, 4])]}, launches=False,
             expect_error=Raises(
                 "InvalidArgumentError",
                 "All dimensions except 0 must match. Input 1 has shape [2 4]")),
    ])


# ---- Pack, Unpack -----------------------------------------------------------------------------

def test_pack_and_unpack_equal_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16", "int32", "bool"):
        for shape, axis in (([], 0), ([5], -1), ([2, 3, 1, 4], 2), ([2, 0, 3], 1)):
            cases.append(Case(f"Pack/{dtype}/{len(shape)}/{axis}", "Pack",
                              {"values": [_x(dtype, shape, k) for k in range(3)]},
                              {"axis": axis}, launches=0 not in shape))
    for dtype in ("float32", "bfloat16", "int32"):
        for shape, axis in (([3], 0), ([2, 3, 1, 4], -1), ([2, 3, 4, 1, 2], 1), ([3, 0], 0)):
            num = shape[axis]
            cases.append(Case(f"Unpack/{dtype}/{len(shape)}/{axis}", "Unpack",
                              {"value": _x(dtype, shape)}, {"num": num, "axis": axis},
                              launches=0 not in shape))
    cases += [
        Case("Pack/grad", "pack_three", {f: _x("float32", [2, 3], k)
                                         for k, f in enumerate("abc")}, {"axis": 1},
             grad=["a", "b", "c"]),
        Case("Unpack/grad", "unpack_one", {"value": _x("float32", [4, 3])},
             {"num": 4, "axis": 0, "index": 2}, grad=["value"]),
        Case("Pack/bad/shapes", "Pack", {"values": [_x("float32", [2]), _x("float32", [3])]},
             {"axis": 0},
             error=Raises(
                 "InvalidArgumentError",
                 "Shapes of all inputs must match: context->input(0).shape ="),
             cpu_error=Raises(
                 "InvalidArgumentError",
                 "Shapes of all inputs must match: values[0].shape = [2] !=")),
        Case("Pack/bad/axis", "Pack", {"values": [_x("float32", [2, 2])] * 2}, {"axis": 3},
             expect_error=Raises("InvalidArgumentError", "axis = 3 not in [-3, 3)")),
        Case("Unpack/bad/axis", "Unpack", {"value": _x("float32", [2, 2])},
             {"num": 2, "axis": -3},
             expect_error=Raises("InvalidArgumentError", "axis = -3 not in [-2, 2)")),
    ]
    kvu.check(cases)


# ---- Split, SplitV ---------------------------------------------------------------------------

def test_split_and_split_v_equal_cpu(kvu):
    cases = []
    for dtype in _FLOATS:
        for shape, dim, k in (([6], 0, 3), ([2, 4, 1, 6], -1, 2), ([2, 3, 1, 4, 2], 1, 3),
                              ([0, 4], 1, 2)):
            cases.append(Case(f"Split/{dtype}/{len(shape)}/{dim}", "Split",
                              {"axis": _i(dim), "value": _x(dtype, shape)},
                              {"num_split": k}, launches=0 not in shape))
        cases.append(Case(f"Split/grad/{dtype}", "split_one", {"value": _x(dtype, [6, 4])},
                          {"num_split": 3, "split_dim": 0, "index": 1}, grad=["value"]))
    for dtype in ("float32", "bfloat16", "int32", "int8", "bool"):
        for tlen in ("int32", "int64"):
            for name, shape, sizes, dim in (("infer", [4, 6], [1, -1, 2], 1),
                                            ("empty_part", [4, 6], [0, 6], -1),
                                            ("r5", [2, 3, 1, 4, 2], [1, 3], 3),
                                            ("r1", [5], [2, 3], 0)):
                cases.append(Case(f"SplitV/{dtype}/{tlen}/{name}", "SplitV",
                                  {"value": _x(dtype, shape), "size_splits": _i(sizes, tlen),
                                   "axis": _i(dim)}, {"num_split": len(sizes)}))
    cases.append(Case("SplitV/grad", "split_v_one", {"value": _x("float32", [4, 6])},
                      {"size_splits": [1, 3, 2], "split_dim": 1, "index": 1}, grad=["value"]))
    kvu.check(cases)


def test_split_refuses_bad_sizes_like_the_cpu(kvu):
    f = "float32"
    kvu.check([
        Case("Split/bad/uneven", "Split", {"axis": _i(0), "value": _x(f, [7, 4])},
             {"num_split": 3},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "Number of ways to split should evenly divide the split dimension",
                 "split_dim 0 (size = 7) and num_split 3")),
        Case("Split/bad/dim", "Split", {"axis": _i(2), "value": _x(f, [6, 4])},
             {"num_split": 2},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "-input rank(-2) <= split_dim < input rank (2), but got 2")),
        Case("SplitV/bad/sum", "SplitV", {"value": _x(f, [6]), "size_splits": _i([2, 3]),
                                          "axis": _i(0)}, {"num_split": 2},
                                          expect_error=Raises(
                                              "InvalidArgumentError", "Determined shape must either match input shape along split_dim")),
        # Not a bad size: a -1 left with nothing is an empty part, as on the CPU.
        Case("SplitV/left_zero", "SplitV", {"value": _x(f, [6]), "size_splits": _i([6, -1]),
                                            "axis": _i(0)}, {"num_split": 2}),
        Case("SplitV/bad/negative", "SplitV", {"value": _x(f, [6]),
                                               "size_splits": _i([-2, 8]),
                                               "axis": _i(0)}, {"num_split": 2},
                                               expect_error=Raises(
                                                   "InvalidArgumentError",
                                                   "Split size at index 0 must be >= 0. Got: -2")),
        Case("SplitV/bad/dim", "SplitV", {"value": _x(f, [6, 2]), "size_splits": _i([1, 1]),
                                          "axis": _i(2)}, {"num_split": 2},
                                          expect_error=Raises(
                                              "InvalidArgumentError", "-input rank(-2) <= split_dim < input rank (2), but got 2")),
    ])


# ---- Tile ------------------------------------------------------------------------------------

def test_tile_equals_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16", "int32", "int8", "bool"):
        for name, shape, m in (("r0", [], []), ("r1", [3], [4]), ("r4", [2, 1, 3, 2], [1, 3, 2, 2]),
                               ("r5", [1, 2, 1, 2, 1], [2, 1, 3, 1, 2]),
                               ("zero", [2, 0, 3], [1, 2, 1]), ("zero_multiple", [2, 3], [0, 2]),
                               ("ones", [2, 3], [1, 1])):
            for mt in ("int32", "int64"):
                # Empty results launch nothing.
                cases.append(Case(f"Tile/{dtype}/{name}/{mt}", "Tile",
                                  {"input": _x(dtype, shape), "multiples": _i(m, mt)},
                                  launches=name not in ("zero", "zero_multiple")))
    cases.append(Case("Tile/bad/negative", "Tile", {"input": _x("float32", [2, 3]),
                                                     "multiples": _i([-1, 1])},
                                                     expect_error=Raises(
                                                         "InvalidArgumentError",
                                                         "Expected multiples[0] >= 0, but got -1")))
    cases.append(Case("Tile/bad/length", "Tile", {"input": _x("float32", [2, 3]),
                                                   "multiples": _i([2])},
                                                   expect_error=Raises(
                                                       "InvalidArgumentError", "Expected multiples argument to be a vector of length 2 but got length")))
    kvu.check(cases)


# ---- Pad, PadV2, MirrorPad, MirrorPadGrad -----------------------------------------------------

_PADS = {  # name: (shape, paddings)
    "r0": ([], np.zeros([0, 2], np.int64)),
    "r1": ([5], [[1, 2]]),
    "r4": ([2, 3, 1, 4], [[0, 1], [2, 0], [0, 0], [3, 1]]),
    "r5": ([2, 1, 3, 2, 2], [[1, 0], [0, 0], [1, 1], [0, 1], [1, 0]]),
    "zero": ([2, 0, 3], [[0, 0], [1, 1], [0, 1]]),
    "none": ([2, 3], [[0, 0], [0, 0]]),
}


def test_pad_equals_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16", "int32"):
        for name, (shape, pads) in _PADS.items():
            for tp in ("int32", "int64"):
                x = _x(dtype, shape)
                cases.append(Case(f"Pad/{dtype}/{name}/{tp}", "Pad",
                                  {"input": x, "paddings": t(pads, tp, [len(shape), 2])}))
                value = t(-2.5 if dtype != "int32" else -3, dtype)
                cases.append(Case(f"PadV2/{dtype}/{name}/{tp}", "PadV2",
                                  {"input": x, "paddings": t(pads, tp, [len(shape), 2]),
                                   "constant_values": value}))
        for mode in ("REFLECT", "SYMMETRIC"):
            pads = [[1, 2], [0, 1], [1, 0]]
            cases.append(Case(f"MirrorPad/{dtype}/{mode}", "MirrorPad",
                              {"input": _x(dtype, [3, 4, 2]), "paddings": t(pads, "int32")},
                              {"mode": mode}))
    for mode in ("REFLECT", "SYMMETRIC"):
        cases.append(Case(f"MirrorPad/grad/{mode}", "MirrorPad",
                          {"input": _x("float32", [3, 4]), "paddings": _i([[2, 1], [1, 3]])},
                          {"mode": mode}, grad=["input"]))
        for dtype in ("float32", "bfloat16", "int32"):
            # Paddings below the output's size ([3, 4]): REFLECT's limit.
            cases.append(Case(f"MirrorPadGrad/{dtype}/{mode}", "MirrorPadGrad",
                              {"input": _x(dtype, [5, 8]), "paddings": t([[1, 1], [2, 2]],
                                                                          "int64")},
                              {"mode": mode}))
    cases.append(Case("Pad/grad", "Pad", {"input": _x("float32", [2, 3]),
                                          "paddings": _i([[1, 2], [0, 4]])}, grad=["input"]))
    kvu.check(cases)


def test_pad_refuses_bad_paddings_like_the_cpu(kvu):
    x = _x("float32", [3, 4])
    kvu.check([
        Case("Pad/bad/negative", "Pad", {"input": x, "paddings": _i([[0, -1], [0, 0]])},
             expect_error=Raises("InvalidArgumentError", "Paddings must be non-negative: 0 -1")),
        Case("Pad/bad/rows", "Pad", {"input": x, "paddings": _i([[0, 1]])},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "The first dimension of paddings must be the rank of inputs[1,2] [3,4]")),
        Case("MirrorPad/bad/reflect_size", "MirrorPad",
             {"input": x, "paddings": _i([[3, 0], [0, 0]])}, {"mode": "REFLECT"},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "paddings must be less than the dimension size: 3, 0 not less than 3")),
        Case("MirrorPad/symmetric_size", "MirrorPad",
             {"input": x, "paddings": _i([[3, 0], [0, 0]])}, {"mode": "SYMMETRIC"}),
        Case("MirrorPad/bad/symmetric_above", "MirrorPad",
             {"input": x, "paddings": _i([[4, 0], [0, 0]])}, {"mode": "SYMMETRIC"},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "paddings must be no greater than the dimension size: 4",
                 "0 greater than 3")),
        Case("PadV2/bad/type", "PadV2", {"input": x, "paddings": _i([[0, 1], [0, 0]]),
                                         "constant_values": t(1, "int32")},
                                         expect_error=Raises(
                                             "InvalidArgumentError", "cannot compute PadV2 as input #2(zero-based) was expected")),
    ])


# ---- Reverse, ReverseV2, Roll -----------------------------------------------------------------

def test_reverse_and_roll_equal_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16", "int8", "int16", "int32", "uint8", "uint16", "uint32",
                  "bool"):
        for name, shape, axes in (("r1", [5], [0]), ("r4", [2, 3, 1, 4], [0, -1]),
                                  ("r5", [2, 1, 3, 2, 2], [1, 2, 4]), ("zero", [2, 0, 3], [2]),
                                  ("none", [2, 3], [])):
            moves = name != "zero"
            cases.append(Case(f"ReverseV2/{dtype}/{name}", "ReverseV2",
                              {"tensor": _x(dtype, shape), "axis": _i(axes)}, launches=moves))
            dims = [d in [a % len(shape) for a in axes] for d in range(len(shape))]
            cases.append(Case(f"Reverse/{dtype}/{name}", "Reverse",
                              {"tensor": _x(dtype, shape), "dims": t(dims, "bool")},
                              launches=moves))
    for dtype in ("float32", "bfloat16", "int32", "int8", "uint16", "bool"):
        for name, shape, shift, axis in (("r1", [5], 2, 0), ("neg", [4], -1, 0),
                                         ("wrap", [5], 7, -1), ("whole", [5], 10, 0),
                                         ("r4", [2, 3, 1, 4], [1, -2], [0, 3]),
                                         ("r5", [2, 1, 3, 2, 2], [1, 1], [2, 2]),
                                         ("none", [2, 3], [], []),
                                         ("zero", [0, 3], 1, 0)):
            for st, at in (("int32", "int64"), ("int64", "int32")):
                cases.append(Case(f"Roll/{dtype}/{name}/{st}", "Roll",
                                  {"input": _x(dtype, shape), "shift": _i(shift, st),
                                   "axis": _i(axis, at)}, launches=name != "zero"))
    x = _x("float32", [3, 4])
    cases += [
        Case("ReverseV2/grad", "ReverseV2", {"tensor": x, "axis": _i([1])}, grad=["tensor"]),
        Case("Roll/grad", "Roll", {"input": x, "shift": _i([1, -1]), "axis": _i([0, 1])},
             grad=["input"]),
        Case("ReverseV2/bad/repeated", "ReverseV2", {"tensor": _x("float32", [2, 3, 4]),
                                                     "axis": _i([1, -2])},
                                                     expect_error=Raises(
                                                         "InvalidArgumentError",
                                                         "axis 1 specified more than once")),
        Case("ReverseV2/bad/range", "ReverseV2", {"tensor": _x("float32", [2, 3, 4]),
                                                  "axis": _i([3])},
                                                  expect_error=Raises(
                                                      "InvalidArgumentError",
                                                      "'axis'[0] = 3 is out of valid range [0, 2")),
        Case("Reverse/bad/count", "Reverse", {"tensor": x, "dims": t([True], "bool")},
             error=Raises("InvalidArgumentError",
                          "No of dimensions of tensor must equal the no of elements in"),
             cpu_error=Raises(
                 "InvalidArgumentError",
                 "'dims' must have the same number of values as 'input' has")),
        Case("Roll/bad/axis", "Roll", {"input": _x("float32", [2, 3, 4]), "shift": _i(1),
                                       "axis": _i(-4)},
                                       expect_error=Raises(
                                           "InvalidArgumentError", "axis -1 is out of range")),
        Case("Roll/bad/sizes", "Roll", {"input": x, "shift": _i([1, 2]), "axis": _i([0])},
             expect_error=Raises("InvalidArgumentError", "shift and axis must have the same size")),
    ]
    kvu.check(cases)


# ---- each family names its node in the stand-in's trace ------------------------------------------

def test_trace_names_each_family_node(tmp_path):
    trace = tmp_path / "trace.txt"
    f = "float32"
    cases = [
        Case("trace/slice", "Slice", {"input": _x(f, [4, 5]), "begin": _i([1, 0]),
                                      "size": _i([2, 3])}),
        Case("trace/strided_grad", "StridedSlice",
             {"input": _x("bfloat16", [10]), "begin": _i([8]), "end": _i([1]),
              "strides": _i([-3])}, {"begin_mask": 0, "end_mask": 0, "ellipsis_mask": 0,
                                     "new_axis_mask": 0, "shrink_axis_mask": 0},
             grad=["input"]),
        Case("trace/concat", "ConcatV2", {"values": [_x(f, [2]), _x(f, [3])], "axis": _i(0)}),
        Case("trace/split", "Split", {"axis": _i(0), "value": _x(f, [4])},
             {"num_split": 2}),
        Case("trace/tile", "Tile", {"input": _x(f, [2]), "multiples": _i([3])}),
        Case("trace/pad_grad", "MirrorPad", {"input": _x(f, [3, 4]),
                                             "paddings": _i([[1, 1], [1, 1]])},
             {"mode": "REFLECT"}, grad=["input"]),
    ]
    with KvuTester.fresh({"KVUSIM_TRACE": str(trace)}) as tester:
        results = tester.check(cases)
    failed = {n: r["kvu"] for n, r in results.items() if r["kvu"][0] != "ok"}
    assert not failed, failed
    text = trace.read_text()
    # A negative stride is walked by the slice nodes themselves (their record holds the signed
    # stride, resolved at each launch): no reverse node joins them.
    for node in ("slice", "strided_slice_grad", "concat", "split",
                 "tile_fwd_f32", "pad_fwd_f32", "pad_bwd_f32"):
        assert node in text, node


# ---- registrations ---------------------------------------------------------------------------

_TYPE = {"float32": "DT_FLOAT", "bfloat16": "DT_BFLOAT16", "int8": "DT_INT8", "uint8": "DT_UINT8",
         "int16": "DT_INT16", "uint16": "DT_UINT16", "int32": "DT_INT32", "uint32": "DT_UINT32",
         "int64": "DT_INT64", "bool": "DT_BOOL"}


def _k(op, host=(), **constraints):
    return kernel_def(op, [(a, [_TYPE[v]]) for a, v in constraints.items()], host)


def _expected():
    e = {}
    e["Concat"] = [_k("Concat", ["concat_dim"], T=t_) for t_ in
                   ("float32", "bfloat16", "int32", "int16", "int8", "uint32", "uint16", "uint8",
                    "bool")]
    e["ConcatV2"] = [_k("ConcatV2", ["axis"], T=t_, Tidx=i)
                     for t_ in ("float32", "bfloat16", "int32", "bool", "int8", "uint8")
                     for i in ("int32", "int64")]
    e["ConcatOffset"] = [kernel_def("ConcatOffset", (), ["concat_dim", "shape", "offset"])]
    e["Split"] = [_k("Split", ["split_dim"], T=t_) for t_ in _FLOATS]
    e["SplitV"] = [_k("SplitV", ["size_splits", "split_dim"], T=t_, Tlen=n)
                   for t_, n in (("float32", "int32"), ("bfloat16", "int32"),
                                 ("float32", "int64"), ("bfloat16", "int64"),
                                 ("int32", "int32"), ("int32", "int64"), ("int8", "int32"),
                                 ("int8", "int64"), ("bool", "int32"), ("bool", "int64"))]
    e["Slice"] = [_k("Slice", ["begin", "size"], T=t_, Index="int32")
                  for t_ in ("float32", "bfloat16", "int32", "int8")]
    ss = ("float32", "bfloat16", "int32", "int8", "bool", "uint8")
    e["StridedSlice"] = [_k("StridedSlice", ["begin", "end", "strides"], T=t_) for t_ in ss]
    e["StridedSliceGrad"] = [_k("StridedSliceGrad", ["shape", "begin", "end", "strides"], T=t_)
                             for t_ in ss]
    e["Tile"] = [_k("Tile", ["multiples"], T=t_)
                 for t_ in ("float32", "bfloat16", "int32", "int8", "bool")]
    e["MirrorPadGrad"] = [_k("MirrorPadGrad", ["paddings"], T=t_, Tpaddings=p)
                          for p in ("int32", "int64")
                          for t_ in ("float32", "bfloat16", "int32", "int16", "uint32", "uint16")]
    for op, host in (("Pad", ["paddings"]), ("MirrorPad", ["paddings"]),
                     ("PadV2", ["paddings", "constant_values"])):
        e[op] = [_k(op, host, T=t_, Tpaddings=p) for p in ("int32", "int64")
                 for t_ in ("float32", "bfloat16", "int32")]
    rev = ("float32", "bfloat16", "int8", "int16", "int32", "uint8", "uint16", "uint32", "bool")
    e["Reverse"] = [_k("Reverse", ["dims"], T=t_) for t_ in rev]
    e["ReverseV2"] = [_k("ReverseV2", ["axis"], T=t_, Tidx="int32") for t_ in rev]
    e["Roll"] = [_k("Roll", ["shift", "axis"], T=t_, Tshift=s_, Taxis=a_)
                 for t_ in ("bfloat16", "float32", "int32", "int16", "int8", "uint32", "uint16",
                            "uint8", "bool")
                 for s_, a_ in (("int32", "int32"), ("int32", "int64"), ("int64", "int32"),
                                ("int64", "int64"))]
    e["Pack"] = [_k("Pack", T=t_) for t_ in ("float32", "bfloat16", "int32", "bool")]
    e["Unpack"] = [_k("Unpack", T=t_) for t_ in ("float32", "bfloat16", "int32")]
    e["DataFormatVecPermute"] = [_k("DataFormatVecPermute", T="int32")]
    e["ReverseSequence"] = [_k("ReverseSequence", T="float32")]
    e["TensorStridedSliceUpdate"] = [
        _k("TensorStridedSliceUpdate", ["begin", "end", "strides"], T=t_, Index=i)
        for t_ in ("float32", "bfloat16", "int32") for i in ("int32", "int64")]
    for op, attrs, host in (("BatchToSpaceND", ("Tblock_shape", "Tcrops"), ["block_shape", "crops"]),
                            ("BatchToSpace", ("Tidx",), ["crops"]),
                            ("SpaceToBatchND", ("Tblock_shape", "Tpaddings"),
                             ["block_shape", "paddings"]),
                            ("SpaceToBatch", ("Tpaddings",), ["paddings"])):
        e[op] = [_k(op, host, T=t_, **{a: "int32" for a in attrs}) for t_ in _FLOATS]
    e["DepthToSpace"] = [_k("DepthToSpace", T=t_) for t_ in _FLOATS]
    e["SpaceToDepth"] = [_k("SpaceToDepth", T=t_) for t_ in ("float32", "bfloat16", "uint8")]
    return e


_REGISTRATIONS = """
import json, sys
import tensorflow as tf
from google.protobuf import json_format
from tensorflow.python.framework import kernels
tf.load_library(sys.argv[1])
OPS = json.loads(sys.argv[2])
def kvu(op):
    return [json_format.MessageToDict(k)
            for k in kernels.get_registered_kernels_for_op(op).kernel if k.device_type == "KVU"]
before = {op: kvu(op) for op in OPS}
tf.config.list_logical_devices()  # creates the device: the queued registrations run
print(json.dumps({"before": before, "after": {op: kvu(op) for op in OPS}}))
"""


def test_registered_kernels_equal_the_table(plugin, tmp_path):
    expected = _expected()
    ops = sorted(expected)
    env = child_env()
    done = subprocess.run([sys.executable, "-c", _REGISTRATIONS, str(plugin), json.dumps(ops)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600,
                          check=False)
    assert done.returncode == 0, done.stderr[-6000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # Pack and Unpack are registered at load; every other op waits for the device.
    assert {op for op, k in out["before"].items() if k} == {"Pack", "Unpack"}
    for op in ops:
        got = sorted(json.dumps(d, sort_keys=True) for d in out["after"][op])
        want = sorted(json.dumps(d, sort_keys=True) for d in expected[op])
        assert got == want, op
