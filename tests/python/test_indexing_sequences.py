"""Sequence, one-hot, unravel, unique, shift, truncating-division and clipping kernels on KVU
against TensorFlow's CPU kernels (kvu_tester.py), their gradients and their registrations.

Host-memory scalars (Range, LinSpace, OneHot's depth, UnravelIndex's dims) are checked while the
graph is built, with the CPU's error class; index values stay on the device, where one outside
its range writes nothing and is counted.
"""
import numpy as np
import pytest

from kvu_tester import Case, KvuTester, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_UNIQUE_OPS = ["Unique", "UniqueV2", "UniqueWithCounts", "UniqueWithCountsV2"]


def _range(name, start, limit, delta, dtype, **kw):
    return Case(f"Range/{dtype}/{name}", "Range",
                {"start": t(start, dtype), "limit": t(limit, dtype), "delta": t(delta, dtype)},
                **kw)


def test_range_equals_cpu(kvu):
    cases = [
        _range("up", 0, 10, 3, "int32"),
        _range("down", 10, 0, -3, "int32"),
        _range("one_element_vector", [2], 7, 2, "int32"),
        _range("up", 0, 1, 0.25, "float32"),
        _range("down", 1.5, -1, -0.5, "float32"),
        # The CPU has no bfloat16 kernel: it runs float32 on the rounded inputs.
        _range("negative_delta", 5, -3, -1.5, "bfloat16", oracle=("bfloat16", "float32")),
        _range("empty", 3, 3, 1, "int32", launches=False),
    ]
    for dtype in ("int32", "float32"):
        cases += [
            _range("bad/wrong_direction", 5, 0, 1, dtype,
                   expect_error=Raises("InvalidArgumentError",
                                       "Requires start <= limit when delta > 0: 5/0")),
            _range("bad/wrong_direction_down", 0, 5, -1, dtype,
                   expect_error=Raises("InvalidArgumentError",
                                       "Requires start >= limit when delta < 0: 0/5")),
            _range("bad/zero_delta", 0, 5, 0, dtype,
                   expect_error=Raises("InvalidArgumentError", "Requires delta != 0: 0")),
            _range("bad/vector_start", [0, 1], 5, 1, dtype,
                   expect_error=Raises("InvalidArgumentError",
                                       "start must be a scalar, not shape [2]")),
        ]
    results = kvu.check(cases)
    for name, res in results.items():
        if "/bad/" in name:
            assert res["cpu"][1] == "InvalidArgumentError", (name, res["cpu"])


def _linspace(name, start, stop, num, dtype="float32", ntype="int32", **kw):
    return Case(f"LinSpace/{dtype}/{ntype}/{name}", "LinSpace",
                {"start": t(start, dtype), "stop": t(stop, dtype), "num": t(num, ntype)}, **kw)


def test_linspace_equals_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16"):
        # The CPU has no bfloat16 kernel: it runs float32 on the rounded inputs.
        oracle = ("bfloat16", "float32") if dtype == "bfloat16" else None
        for ntype in ("int32", "int64"):
            cases.append(_linspace("quarters", 0, 1, 5, dtype, ntype, oracle=oracle))
    cases += [
        _linspace("descending", 3, -3, 7),
        # The last value is start + (num - 1) * step, within rounding of stop.
        _linspace("thirds", 0, 1, 4, ulps=8),
        _linspace("start_is_stop", 2, 2, 3),
        _linspace("num_1", 3, 7, 1),
        _linspace("bad/num_0", 0, 1, 0,
                  expect_error=Raises("InvalidArgumentError", "Requires num > 0: 0")),
        _linspace("bad/num_negative", 0, 1, -2,
                  expect_error=Raises("InvalidArgumentError", "Requires num > 0: -2")),
        _linspace("bad/vector_stop", 0, [1, 2], 3,
                  expect_error=Raises("InvalidArgumentError",
                                      "stop must be a scalar, not shape [2]")),
    ]
    results = kvu.check(cases)
    for name, res in results.items():
        if "/bad/" in name:
            assert res["cpu"][1] == "InvalidArgumentError", (name, res["cpu"])


def _one_hot(name, indices, depth, axis=-1, dtype="float32", on=1.5, off=-1, **kw):
    return Case(f"OneHot/{dtype}/{name}", "OneHot",
                {"indices": t(indices, "int32"), "depth": t(depth, "int32"),
                 "on_value": t(on, dtype), "off_value": t(off, dtype)}, {"axis": axis}, **kw)


def test_one_hot_equals_cpu(kvu):
    rows = [[0, 2, 1], [3, 3, 0]]
    cases = []
    for dtype in ("float32", "bfloat16"):
        cases += [_one_hot("axis-1", rows, 4, -1, dtype), _one_hot("axis0", rows, 4, 0, dtype)]
    cases += [
        _one_hot("axis1", rows, 4, 1),
        _one_hot("axis2", rows, 4, 2),
        _one_hot("scalar", 2, 5),
        # -1 and depth are valid indices with an all-off row, on the CPU and on the device.
        _one_hot("outside", [-1, 4, 1], 4),
        _one_hot("depth0", rows, 0, launches=False),
        _one_hot("empty_indices", np.zeros([0, 3], np.int32), 4, launches=False),
        _one_hot("bad/axis", rows, 4, 3,
                 expect_error=Raises("InvalidArgumentError",
                                     "Expected axis to be -1 or between [0, 3).  But received: 3")),
        _one_hot("bad/axis-2", rows, 4, -2,
                 expect_error=Raises("InvalidArgumentError",
                                     "Expected axis to be -1 or between [0, 3).  But received: -2")),
        _one_hot("bad/depth", rows, -1,
                 expect_error=Raises("InvalidArgumentError",
                                     "depth must be non-negative, got: -1")),
        Case("OneHot/bad/depth_vector", "OneHot",
             {"indices": t([1], "int32"), "depth": t([3], "int32"), "on_value": t(1.0),
              "off_value": t(0.0)},
             expect_error=Raises("InvalidArgumentError", "depth must be a scalar, but got: [1]")),
    ]
    results = kvu.check(cases)
    for name, res in results.items():
        if "/bad/" in name:
            assert res["cpu"][1] == "InvalidArgumentError", (name, res["cpu"])


def test_one_hot_leaves_rows_of_out_of_range_indices_off_and_counts_them(kvu):
    got = kvu.call("one_hot_counts", np.array([-1, 2, 3], np.int32), 3)
    assert got[0] == "ok", got
    np.testing.assert_array_equal(got[1], [[0, 0, 0], [0, 0, 1], [0, 0, 0]])
    assert got[2] == 2, "the indices -1 and 3 were not counted"


def _unravel(name, indices, dims, dtype="int32", **kw):
    return Case(f"UnravelIndex/{dtype}/{name}", "UnravelIndex",
                {"indices": t(indices, dtype), "dims": t(dims, dtype)}, **kw)


def test_unravel_index_equals_cpu(kvu):
    cases = []
    for dtype in ("int32", "int64"):
        cases += [
            _unravel("vector", [23, 5, 0, 11], [2, 3, 4], dtype),
            _unravel("scalar", 7, [5, 2], dtype),
            _unravel("one_dim", [4, 0], [6], dtype),
            _unravel("no_indices", np.zeros([0], np.int64), [2, 3], dtype, launches=False),
        ]
    cases += [
        _unravel("bad/zero_dim", [1], [0, 5], expect_error=Raises(
            "InvalidArgumentError",
            "Input dims cannot contain a dim of zero, but dims contains zero at index 0")),
        # The dims are walked from the last: the negative one is found before the zero (the
        # CPU reports the zero).
        _unravel("bad/negative_dim", [1], [3, 0, -1], error=Raises(
            "InvalidArgumentError", "Input dims cannot be negative. Got dim = -1 at index 2"),
            cpu_error=Raises("InvalidArgumentError", "Input dims cannot contain a dim of zero")),
        _unravel("bad/overflow", [1], [65536, 32768], expect_error=Raises(
            "InvalidArgumentError", "Input dims product is causing integer overflow")),
        _unravel("bad/matrix_indices", [[1, 2]], [4], expect_error=Raises(
            "InvalidArgumentError", 'The indices can only be scalar or vector, got "[1,2]"')),
    ]
    results = kvu.check(cases)
    for name, res in results.items():
        if "/bad/" in name:
            assert res["cpu"][1] == "InvalidArgumentError", (name, res["cpu"])


def test_unique_family_equals_cpu(kvu):
    vector = [4, 1, 4, 4, -2, 1, 9, 0]
    matrix = [[1, 2, 1, 3], [5, 6, 5, 7], [1, 2, 1, 3]]
    cases = []
    for dtype in ("float32", "int32"):
        v, m = t(vector, dtype), t(matrix, dtype)
        cases += [
            Case(f"Unique/{dtype}", "Unique", {"x": v}),
            Case(f"UniqueWithCounts/{dtype}", "UniqueWithCounts", {"x": v}),
            Case(f"UniqueV2/{dtype}/axis0", "UniqueV2", {"x": m, "axis": t([0], "int32")}),
            Case(f"UniqueV2/{dtype}/axis1", "UniqueV2", {"x": m, "axis": t([1], "int32")}),
            Case(f"UniqueV2/{dtype}/axis-1", "UniqueV2", {"x": m, "axis": t([-1], "int32")}),
            Case(f"UniqueWithCountsV2/{dtype}/axis1", "UniqueWithCountsV2",
                 {"x": m, "axis": t([1], "int32")}),
        ]
    cases += [
        Case("Unique/all_distinct", "Unique", {"x": t([3, 2, 1], "int32")}),
        Case("Unique/all_equal", "UniqueWithCounts", {"x": t([5, 5, 5, 5])}),
        Case("Unique/signed_zeros", "UniqueWithCounts", {"x": t([0.0, -0.0, 1.0, 0.0])}),
        Case("UniqueV2/rank3_axis1", "UniqueWithCountsV2",
             {"x": t(np.array([[[1, 2], [1, 2], [3, 4]], [[5, 6], [5, 6], [7, 8]]]), "int32"),
              "axis": t([1], "int32")}),
        Case("UniqueV2/empty_axis", "UniqueV2", {"x": t(vector, "int32"),
                                                 "axis": t(np.zeros([0]), "int32")}),
        Case("UniqueV2/bad/axis", "UniqueV2", {"x": t(matrix), "axis": t([2], "int32")},
             expect_error=Raises("InvalidArgumentError", "axis has to be between [0, 2)")),
        Case("UniqueV2/bad/axis_scalar", "UniqueV2", {"x": t(matrix), "axis": t(1, "int32")},
             error=Raises("InvalidArgumentError", "axis expects a 1D vector."),
             cpu_error=Raises("InvalidArgumentError", "axis expects a 1D vector")),
        Case("Unique/bad/matrix", "Unique", {"x": t(matrix)},
             expect_error=Raises("InvalidArgumentError", "unique expects a 1D vector.")),
        # In a function, the sizes known only after the device ran reach the ops that follow.
        Case("UniqueWithCounts/in_function", "unique_in_function",
             {"x": t([3.0, 1.0, 3.0, 2.0, 1.0]), "y": t([1.0, 2.0, 3.0, 4.0, 5.0])}),
    ]
    results = kvu.check(cases)
    for name, res in results.items():
        if "/bad/" in name:
            assert res["cpu"][1] == "InvalidArgumentError", (name, res["cpu"])


def test_unique_family_has_no_kernel_on_other_device_types():
    with KvuTester.fresh({"KVUSIM_DEVICE_TYPE": "2"}) as tester:
        found = tester.call("registered_kvu_kernels", _UNIQUE_OPS)
    assert found == {op: [] for op in _UNIQUE_OPS}, found


def test_clip_by_value_equals_cpu(kvu):
    x = [[-1.0, 3.0, 9.0], [0.5, 6.0, -7.25]]
    cases = []
    for dtype in ("float32", "bfloat16"):
        cases += [
            Case(f"ClipByValue/{dtype}/scalars", "ClipByValue",
                 {"t": t(x, dtype), "clip_value_min": t(0, dtype),
                  "clip_value_max": t(6, dtype)}),
            Case(f"ClipByValue/{dtype}/tensors", "ClipByValue",
                 {"t": t(x, dtype), "clip_value_min": t([[0, 4, 0], [1, -1, -8]], dtype),
                  "clip_value_max": t([[1, 5, 8], [2, 5, -7.5]], dtype)}),
        ]
    cases += [
        Case("ClipByValue/nan", "ClipByValue",
             {"t": t([np.nan, 2.0]), "clip_value_min": t(0.0), "clip_value_max": t(1.0)}),
        Case("ClipByValue/empty", "ClipByValue",
             {"t": t(np.zeros([0, 2])), "clip_value_min": t(0.0), "clip_value_max": t(1.0)},
             launches=False),
        Case("ClipByValue/bad/bounds", "ClipByValue",
             {"t": t(x), "clip_value_min": t([0.0, 1.0]), "clip_value_max": t(6.0)},
             expect_error=Raises("InvalidArgumentError",
                                 "clip_value_min and clip_value_max must be either of the same")),
    ]
    results = kvu.check(cases)
    assert results["ClipByValue/bad/bounds"]["cpu"][1] == "InvalidArgumentError"


def test_truncate_div_equals_cpu(kvu):
    x, y = [7, -7, 7, -7, 100, -100], [2, 2, -2, -2, 7, 9]
    cases = [Case(f"TruncateDiv/{dtype}", "TruncateDiv", {"x": t(x, dtype), "y": t(y, dtype)})
             for dtype in ("int32", "int16", "int8")]
    cases += [
        Case(f"TruncateDiv/{dtype}", "TruncateDiv",
             {"x": t([7, 200, 4000000000 if dtype == "uint32" else 60], dtype),
              "y": t([2, 7, 3], dtype)})
        for dtype in ("uint32", "uint16", "uint8")
    ]
    cases += [
        Case("TruncateDiv/broadcast", "TruncateDiv",
             {"x": t([[10], [-9]], "int32"), "y": t([3, 4, -5], "int32")}),
        Case("TruncateDiv/empty", "TruncateDiv",
             {"x": t(np.zeros([0, 3]), "int32"), "y": t([1, 2, 3], "int32")}, launches=False),
        Case("TruncateDiv/bad/shapes", "TruncateDiv",
             {"x": t([1, 2], "int32"), "y": t([1, 2, 3], "int32")},
             expect_error=Raises("InvalidArgumentError", "Incompatible shapes: [2] vs. [3]")),
    ]
    results = kvu.check(cases)
    assert results["TruncateDiv/bad/shapes"]["cpu"][1] == "InvalidArgumentError"


def test_shifts_equal_cpu(kvu):
    cases = []
    for op in ("LeftShift", "RightShift"):
        for dtype in ("int8", "uint8", "int16", "uint16", "int32", "uint32"):
            x = [1, 5, 96, 0] if dtype.startswith("u") else [1, -5, 96, -128]
            cases.append(Case(f"{op}/{dtype}", op, {"x": t(x, dtype),
                                                    "y": t([0, 1, 2, 7], dtype)}))
        cases += [
            # y larger than x, and both broadcast.
            Case(f"{op}/y_larger", op, {"x": t([64], "int32"), "y": t([1, 2, 3], "int32")}),
            Case(f"{op}/both_broadcast", op,
                 {"x": t([[1], [-96]], "int32"), "y": t([0, 1, 4], "int32")}),
            Case(f"{op}/bad/shapes", op, {"x": t([1, 2], "int32"), "y": t([1, 2, 3], "int32")},
                 expect_error=Raises("InvalidArgumentError", "Incompatible shapes: [2] vs. [3]")),
        ]
    results = kvu.check(cases)
    for name, res in results.items():
        if "/bad/" in name:
            assert res["cpu"][1] == "InvalidArgumentError", (name, res["cpu"])


def test_gradients_equal_cpu(kvu):
    p = t(np.arange(24).reshape(2, 3, 4) - 10)
    cases = [
        Case("GatherV2Grad/axis0_repeats", "gather_v2_grad",
             {"params": p, "indices": t([1, 0, 1], "int32"), "axis": 0,
              "dy": t(np.arange(36).reshape(3, 3, 4) / 4)}),
        # An axis other than 0 moves the axis in front through a permutation built with Range.
        Case("GatherV2Grad/axis1", "gather_v2_grad",
             {"params": p, "indices": t([[2, 0], [2, 2]], "int32"), "axis": 1,
              "dy": t(np.arange(32).reshape(2, 2, 2, 4) - 3)}),
        Case("GatherV2Grad/axis0_int64", "gather_v2_grad",
             {"params": p, "indices": t([[1], [1]], "int64"), "axis": 0,
              "dy": t(np.arange(24).reshape(2, 1, 3, 4) - 5)}),
        Case("GatherV2Grad/axis-1", "gather_v2_grad",
             {"params": p, "indices": t([3, 1], "int32"), "axis": -1,
              "dy": t(np.arange(12).reshape(2, 3, 2))}),
        Case("ClipByValueGrad", "clip_by_value",
             {"t": t([[-1.0, 3.0, 9.0], [0.0, 6.0, 2.0]]), "clip_value_min": t(0.0),
              "clip_value_max": t(6.0)},
             grad=["t"], dy=t([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])),
    ]
    kvu.check(cases)


_T = {"float32": "DT_FLOAT", "bfloat16": "DT_BFLOAT16", "int32": "DT_INT32", "int64": "DT_INT64",
      "int8": "DT_INT8", "uint8": "DT_UINT8", "int16": "DT_INT16", "uint16": "DT_UINT16",
      "uint32": "DT_UINT32"}
_SHIFT_TYPES = ("int8", "uint8", "int16", "uint16", "int32", "uint32")


def _table(rows):
    return sorted((tuple(sorted(c)), tuple(sorted(h))) for c, h in rows)


def _defs(kernels):
    out = []
    for k in kernels:
        cons = []
        for c in k.get("constraint", []):
            allowed = c["allowedValues"]["list"]
            cons.append((c["name"], tuple(allowed.get("type", []) + allowed.get("i", []))))
        out.append((tuple(sorted(cons)), tuple(sorted(k.get("hostMemoryArg", [])))))
    return sorted(out)


_EXPECTED_KERNELS = {
    "Range": _table([([("Tidx", (_T[x],))], ["start", "limit", "delta"])
                     for x in ("int32", "float32", "bfloat16")]),
    "LinSpace": _table([([("T", (_T[x],)), ("Tidx", (_T[n],))], ["start", "stop", "num"])
                        for x in ("float32", "bfloat16") for n in ("int32", "int64")]),
    "OneHot": _table([([("TI", ("DT_INT32",)), ("T", (_T[x],))],
                       ["depth", "on_value", "off_value"]) for x in ("float32", "bfloat16")]),
    "UnravelIndex": _table([([("Tidx", (_T[x],))], ["dims"]) for x in ("int32", "int64")]),
    "Unique": _table([([("T", (_T[x],)), ("out_idx", ("DT_INT32",))], [])
                      for x in ("float32", "int32")]),
    "UniqueWithCounts": _table([([("T", (_T[x],)), ("out_idx", ("DT_INT32",))], [])
                                for x in ("float32", "int32")]),
    "UniqueV2": _table([([("T", (_T[x],)), ("Taxis", ("DT_INT32",)),
                          ("out_idx", ("DT_INT32",))], ["axis"]) for x in ("float32", "int32")]),
    "UniqueWithCountsV2": _table([([("T", (_T[x],)), ("Taxis", ("DT_INT32",)),
                                    ("out_idx", ("DT_INT32",))], ["axis"])
                                  for x in ("float32", "int32")]),
    "ClipByValue": _table([([("T", (_T[x],))], []) for x in ("float32", "bfloat16")]),
    "LeftShift": _table([([("T", (_T[x],))], []) for x in _SHIFT_TYPES]),
    "RightShift": _table([([("T", (_T[x],))], []) for x in _SHIFT_TYPES]),
    "TruncateDiv": _table([([("T", (_T[x],))], []) for x in _SHIFT_TYPES]),
}


def test_registered_sequence_kernels_equal_their_table(kvu):
    found = kvu.call("registered_kvu_kernels", sorted(_EXPECTED_KERNELS))
    for op, expected in sorted(_EXPECTED_KERNELS.items()):
        assert _defs(found[op]) == expected, (op, found[op][:2])


def test_keras_embedding_tape_loop_on_kvu_equals_cpu(kvu):
    table = (np.arange(40, dtype=np.float64).reshape(10, 4) - 20) / 8
    kvu.check([Case("Embedding/tape_sgd", "embedding_sgd_tape_steps",
                    {"table": t(table), "ids": t([[1, 7, 1], [3, 1, 9]], "int32"),
                     "targets": t(np.ones([2, 3, 4]))}, ulps=16)])


def test_trace_names_each_node(tmp_path):
    trace = tmp_path / "trace.txt"
    i32 = "int32"
    cases = [
        Case("trace/range", "Range", {"start": t(0, i32), "limit": t(5, i32),
                                      "delta": t(2, i32)}),
        Case("trace/one_hot", "OneHot", {"indices": t([1, 0], i32), "depth": t(3, i32),
                                         "on_value": t(1.0), "off_value": t(0.0)}),
        Case("trace/unravel", "UnravelIndex", {"indices": t([5], i32), "dims": t([2, 3], i32)}),
        Case("trace/unique", "UniqueWithCounts", {"x": t([2, 2, 1], i32)}),
        Case("trace/truncate_div", "TruncateDiv", {"x": t([7], i32), "y": t([-2], i32)}),
        Case("trace/shift", "LeftShift", {"x": t([7], i32), "y": t([2], i32)}),
        Case("trace/clip", "ClipByValue", {"t": t([7.0]), "clip_value_min": t(0.0),
                                           "clip_value_max": t(6.0)}),
    ]
    with KvuTester.fresh({"KVUSIM_TRACE": str(trace)}) as tester:
        results = tester.check(cases)
    failed = {n: r["kvu"] for n, r in results.items() if r["kvu"][0] != "ok"}
    assert not failed, failed
    text = trace.read_text()
    for node in ("range_i32", "one_hot_fwd_f32", "unravel_index_fwd_i32", "unique_fwd_i32",
                 "scatter_fwd_i32", "div_mod_fwd_i32", "bitshift_fwd_i32", "max_fwd_f32",
                 "min_fwd_f32"):
        assert node in text, node
