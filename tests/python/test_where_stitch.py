"""Where on KVU (the device kernel) and on the host (the plug-in's CPU kernel), and the host-memory
DynamicStitch kernel of KVU.

With the plug-in loaded the CPU's "Where" of the eleven types is the plug-in's own kernel, so
the device kernel is judged against NumPy (argwhere, or a gather at its coordinates where a
gradient is needed), and the host kernel against numpy.argwhere directly. DynamicStitch is judged
against TensorFlow's CPU kernel, which the plug-in leaves alone."""
import numpy as np

from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

nan = float("nan")

# The ten types of the device kernel, each with values that test its notion of "true".
_WHERE_VALUES = {
    "float32": [0.0, -0.0, nan, 1.5, -2.0, 0.0],
    "bfloat16": [0.0, -0.0, nan, 1.5, -2.0, 0.0],
    "int64": [0, -1, 2**40, 0, 7, 0],
    "int32": [0, -1, 2**31 - 1, 0, -(2**31), 0],
    "int16": [0, -1, 300, 0, -32768, 0],
    "int8": [0, -128, 1, 0, 127, 0],
    "uint32": [0, 2**31, 1, 0, 2**32 - 1, 0],
    "uint16": [0, 65535, 1, 0, 2, 0],
    "uint8": [0, 255, 1, 0, 128, 0],
    "bool": [False, True, True, False, True, False],
}


def _where(name, values, dtype, shape=None, **kw):
    return Case(name, "where_vs_numpy", {"input": t(values, dtype, shape)}, **kw)


def test_device_where_equals_numpy_for_every_type_and_rank(kvu):
    cases = []
    for dtype, values in _WHERE_VALUES.items():
        for shape in ([6], [2, 3], [3, 1, 2], [1, 2, 3, 1]):
            cases.append(_where(f"Where/{dtype}/rank{len(shape)}", values, dtype, shape))
    cases += [
        _where("Where/all_false", [0.0] * 6, "float32", [2, 3]),
        _where("Where/all_true_int8", [3] * 8, "int8", [2, 2, 2]),
        # No element: [0, rank] and no node at all.
        _where("Where/empty_vector", [], "float32", [0], launches=False),
        _where("Where/empty_rank3", [], "int32", [3, 0, 2], launches=False),
        _where("Where/empty_rank5", [], "float32", [1, 0, 1, 1, 2], launches=False),
    ]
    kvu.check(cases)


def test_device_where_builds_its_mask_by_the_input_type(kvu):
    tail = ["tf_where_stage1_fwd_i8", "tf_where_stage2_fwd_i32", "cast_i32_to_i64"]
    compare = ["const_fill", "equal_fwd_{}", "not_fwd_i8"]
    rows = {  # type: the nodes before the two stages, in the order they ran
        "int8": [],  # the input is the mask
        "bool": ["cast_i8_to_i8"],
        "uint8": ["cast_u8_to_i8"],
        "float32": [n.format("f32") for n in compare],
        "bfloat16": [n.format("bf16") for n in compare],
        # The device compares these in int32.
        "int16": ["cast_i16_to_i32"] + [n.format("i32") for n in compare],
    }
    cases = [_where(f"Where/nodes/{dtype}", [0, 1, 1, 0], dtype, [2, 2]) for dtype in rows]
    results = kvu.check(cases)
    for dtype, head in rows.items():
        ran = [line.split(" ")[0] for line in results[f"Where/nodes/{dtype}"]["ran"]]
        assert ran == head + tail, (dtype, ran)


def test_where_refusals(kvu):
    kvu.check([
        # TensorFlow's CPU kernel refuses a scalar whatever its value; so does the device.
        Case("Where/scalar_false", "Where", {"condition": t(False, "bool")},
             expect_error=Raises("InvalidArgumentError", "WhereOp : Unhandled input dimensions: 0")),
        Case("Where/scalar_true", "Where", {"condition": t(2.5, "float32")},
             expect_error=Raises("InvalidArgumentError", "WhereOp : Unhandled input dimensions: 0")),
        # Rank 5 with elements: the device's own refusal; NumPy answers.
        _where("Where/rank5", [0, 1, 1, 0], "float32", [1, 2, 1, 1, 2],
               error=Raises("InvalidArgumentError", "Only 1D, 2D, 3D and 4D input is supported")),
    ])


def test_boolean_mask_and_where_in_functions(kvu):
    x = t(np.arange(12) - 5.5, "float32", [3, 4])
    mask = t([[1, 0, 1, 1], [0, 0, 0, 0], [1, 1, 0, 1]], "bool")
    cases = [
        Case("boolean_mask/2d", "boolean_mask_vs_numpy", {"tensor": x, "mask": mask}),
        Case("boolean_mask/rows", "boolean_mask_vs_numpy",
             {"tensor": x, "mask": t([True, False, True], "bool")}),
        Case("boolean_mask/none", "boolean_mask_vs_numpy",
             {"tensor": x, "mask": t(np.zeros([3, 4]), "bool")}),
    ]
    for clustered in (True, False):
        tag = "clustered" if clustered else "unclustered"
        cases.append(Case(f"where_in_function/{tag}", "where_in_function",
                          {"x": x}, attrs={"clustered": clustered}))
        # The gather's gradient: the coordinates go back through the graph (placed on the
        # host where the device lacks a kernel of an op of it).
        cases.append(Case(f"where_in_function/{tag}/grad", "where_in_function",
                          {"x": x}, attrs={"clustered": clustered, "values_only": True},
                          grad=["x"]))
    kvu.check(cases)


def test_where_over_changing_batch_sizes_stays_on_the_device(kvu):
    # Sizes that share compiled shape ranges, smaller and larger ones in turn.
    for call in kvu.call("where_over_sizes", [1, 2, 5, 2, 13, 1, 7, 5, 30, 6]):
        x = call["x"]
        n = len(x)
        np.testing.assert_array_equal(call["coords"], np.argwhere(x * 2 > 1) * 2, err_msg=n)
        np.testing.assert_allclose(call["values"], x[x * 2 > 1] + 1, err_msg=n)
        assert call["on_device"], n


def test_host_where_equals_numpy_for_eleven_types(kvu):
    rng = np.random.default_rng(7)
    # The eleven types less bfloat16, which has no NumPy type of its own (below).
    types = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
             "float32"]
    arrays = [rng.integers(0, 3, size=(3, 4, 2)).astype(ty) for ty in types]
    arrays += [
        np.array([0.0, -0.0, nan, 1.5], np.float32),
        np.array([-128, 0, 5], np.int8),
        np.array([2**63, 0], np.uint64),
        np.zeros([3, 0, 2], np.int32),
        np.zeros([2, 3], np.float32),
        np.array([0, 1], np.float32).reshape([1] * 7 + [2]),
    ]
    got = kvu.call("host_where", arrays)
    assert got[0] == "ok", got
    for a, r in zip(arrays, got[1]):
        want = np.argwhere(a)
        assert r.dtype == np.int64 and r.shape == want.shape and (r == want).all(), (a, r)
    # bfloat16: the same values as float32 give the same rows.
    got = kvu.call("host_where", [np.array([0.0, -0.0, nan, 1.5], np.float32)], "bfloat16")
    assert got[0] == "ok" and got[1][0].tolist() == [[2], [3]], got


def test_host_where_refuses_rank9_and_outranks_tensorflows_kernel(kvu):
    got = kvu.call("host_where", [np.zeros([1] * 9, np.float32)])
    assert got[:2] == ["error", "InvalidArgumentError"], got
    assert "WhereOp : Unhandled input dimensions: 9" in got[2], got
    # Each of the eleven types has the plug-in's kernel at priority 100 beside TensorFlow's own;
    # half and double keep TensorFlow's alone.
    priorities = kvu.call("where_cpu_priorities",
                          ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16",
                           "uint32", "uint64", "bfloat16", "float32", "float16", "float64"])
    for ty, found in priorities.items():
        want = [0] if ty in ("float16", "float64") else [0, 100]
        assert found == want, (ty, found)


_STITCH_TYPES = {
    "bool": ([True, False], [False], [True, True]),
    "float32": ([1.5, -2.0], [3.25], [nan, 4.0]),
    "bfloat16": ([1.5, -2.0], [3.25], [0.5, 4.0]),
    "int8": ([-128, 7], [1], [127, 0]),
    "int32": ([2**31 - 1, -5], [9], [0, -(2**31)]),
    "uint8": ([255, 0], [1], [128, 3]),
}


def _stitch(name, indices, data, **kw):
    return Case(name, "DynamicStitch", {"indices": [t(i, "int32") for i in indices],
                                        "data": data}, host=True, **kw)


def test_dynamic_stitch_equals_cpu(kvu):
    cases = []
    for dtype, (a, b, c) in _STITCH_TYPES.items():
        # Repeated index 0: the last occurrence (the second input) wins; row 3 comes from c.
        cases.append(_stitch(f"stitch/{dtype}", [[0, 2], [1], [0, 3]],
                             [t(a, dtype), t(b, dtype), t(c, dtype)]))
    rows = t(np.arange(12), "float32", [2, 3, 2])
    cases += [
        # Rank-2 indices over rank-3 data: rows of 2 elements.
        _stitch("stitch/rank2_indices", [[[4, 0, 2], [1, 3, 5]]], [rows]),
        _stitch("stitch/scalar_indices", [2, 0], [t([1.0, 2.0], "float32"),
                                                  t([3.0, 4.0], "float32")]),
        _stitch("stitch/empty", [[], []], [t(np.zeros([0, 5]), "float32"),
                                           t(np.zeros([0, 5]), "float32")]),
        _stitch("stitch/one_empty", [[], [1, 0]], [t(np.zeros([0, 2]), "float32"),
                                                   t([[1, 2], [3, 4]], "float32")]),
        _stitch("stitch/negative", [[0], [1, 0, -1]],
                [t([1.0], "float32"), t([2.0, 3.0, 4.0], "float32")],
                expect_error=Raises("InvalidArgumentError", "indices[2] is out of range")),
        _stitch("stitch/prefix", [[0, 1, 2]], [t(np.zeros([2, 4]), "float32")],
                expect_error=Raises("InvalidArgumentError",
                                    "data[0].shape = [2,4] does not start with "
                                    "indices[0].shape = [3]")),
        _stitch("stitch/rows_differ", [[0, 1], [2]],
                [t(np.zeros([2, 3]), "float32"), t(np.zeros([1, 4]), "float32")],
                expect_error=Raises("InvalidArgumentError",
                                    "Need data[0].shape[1:] = data[1].shape[1:], got "
                                    "data[0].shape = [2,3], data[1].shape = [1,4], "
                                    "indices[0].shape = [2], indices[1].shape = [1]")),
    ]
    for clustered in (True, False):
        tag = "clustered" if clustered else "unclustered"
        cases.append(Case(f"stitch_in_function/{tag}", "dynamic_stitch_in_function",
                          {"indices": [t([0, 2], "int32"), t([1], "int32")],
                           "data": [t([[1.0, 2.0], [3.0, 4.0]], "float32"),
                                    t([[5.0, 6.0]], "float32")]},
                          attrs={"clustered": clustered}))
    kvu.check(cases)


def test_dynamic_stitch_runs_on_kvu_in_functions(kvu):
    for clustered in (True, False):
        got = kvu.call("stitch_function_placement", clustered)
        assert got["result"] == [[3.0, 5.0], [11.0, 13.0], [7.0, 9.0]], got
        ops = {op: device for op, device in got["placed"]}
        stitched = [device for op, device in got["placed"] if op == "DynamicStitch"]
        clusters = [device for op, device in got["placed"] if op == "KaveroCluster"]
        # Alone on KVU, or inside a KVU cluster; never on the CPU.
        assert all("KVU" in d for d in stitched + clusters), got["placed"]
        assert stitched or clusters, ops


def test_dynamic_stitch_refuses_a_first_dimension_beyond_int32(kvu):
    # TensorFlow's CPU kernel wraps the size here (no oracle): KVU alone.
    got = kvu.call("dynamic_stitch_on_kvu", [np.array([2147483647], np.int32)],
                   [np.array([1.0], np.float32)])
    assert got[:2] == ["error", "InvalidArgumentError"], got
    assert "index 2147483647 makes a first dimension beyond 2^31 - 1" in got[2], got
