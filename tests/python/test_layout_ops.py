"""Layout kernels on KVU against TensorFlow's CPU kernels (kvu_tester.py): space/batch and
depth/space rearrangements, ReverseSequence, DataFormatVecPermute and TensorStridedSliceUpdate.

They only move elements, so results must equal the CPU's exactly. Gradients run through the
tape with the gradient ops on KVU too. Bad input fails as on the CPU, with the same error class,
and adds no node; the device's own documented refusals are asserted by message.
"""
import re

import numpy as np

from kvu_tester import Case, KvuTester, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_FLOATS = ("float32", "bfloat16")


# Refusals of rows built in loops, by row name: the class and a fragment of each device's
# message (KVU's own where it words the refusal differently).
_REFUSALS = {
    "TSSU/bad/stride0": {"expect_error": Raises("InvalidArgumentError", "strides[0] must be non-zero")},
    "none/tssu": {"expect_error": Raises("InvalidArgumentError",
                                         "strides[0] must be non-zero")},
}


def _x(dtype, shape, shift=0):
    """Distinct values of `dtype`, exact in bfloat16."""
    n = int(np.prod(shape)) if shape else 1
    v = (np.arange(n) * 7 + shift) % 250
    if dtype in _FLOATS:
        v = v * 0.5 - 20.0
    return t(v, dtype, shape)


def _i(values, dtype="int32"):
    return t(values, dtype)


# ---- SpaceToBatchND / BatchToSpaceND and the 4-D forms --------------------------------------

# (input shape, block, paddings): the batched shape follows.
_SPACE_BATCH = {
    "two_blocks_depth": ([2, 4, 6, 3], [2, 3], [[0, 0], [0, 0]]),
    "padded": ([1, 5, 7, 1], [2, 2], [[1, 0], [0, 1]]),
    "rank3_one_block": ([4, 6, 2], [2], [[0, 0]]),
    "rank3_no_depth": ([1, 4, 4], [2, 2], [[0, 0], [0, 0]]),
    "rank5": ([2, 3, 2, 4, 2], [2, 1, 3], [[1, 0], [0, 0], [1, 1]]),
    # Any 1 <= M <= rank - 1 block dimensions; the dimensions after them are depth.
    "rank2_one_block": ([4, 6], [2], [[1, 1]]),
    "rank4_one_block": ([2, 4, 3, 2], [2], [[0, 2]]),
    "rank4_three_blocks": ([2, 3, 4, 6], [1, 2, 3], [[0, 1], [1, 1], [0, 0]]),
    "rank5_two_blocks": ([1, 4, 2, 3, 2], [2, 2], [[0, 0], [1, 1]]),
    "rank5_four_blocks": ([1, 2, 4, 2, 3], [2, 2, 1, 3], [[0, 0], [1, 1], [0, 0], [0, 0]]),
    "zero_batch": ([0, 4, 4, 1], [2, 2], [[0, 0], [0, 0]]),
}


def _batched_shape(shape, block, pads):
    out = [shape[0] * int(np.prod(block))]
    for i, b in enumerate(block):
        out.append((shape[1 + i] + sum(pads[i])) // b)
    return out + shape[1 + len(block):]


def test_space_to_batch_nd_and_back_equal_cpu(kvu):
    cases = []
    for dtype in _FLOATS:
        for name, (shape, block, pads) in _SPACE_BATCH.items():
            launches = name != "zero_batch"
            cases.append(Case(f"SpaceToBatchND/{dtype}/{name}", "SpaceToBatchND",
                              {"input": _x(dtype, shape), "block_shape": _i(block),
                               "paddings": _i(pads)}, launches=launches))
            batched = _batched_shape(shape, block, pads)
            cases.append(Case(f"BatchToSpaceND/{dtype}/{name}", "BatchToSpaceND",
                              {"input": _x(dtype, batched), "block_shape": _i(block),
                               "crops": _i(pads)}, launches=launches))
    x = _x("float32", [2, 4, 6, 3])
    cases += [
        Case("SpaceToBatchND/grad", "SpaceToBatchND",
             {"input": _x("float32", [1, 5, 7, 2]), "block_shape": _i([2, 2]),
              "paddings": _i([[1, 0], [0, 1]])}, grad=["input"]),
        Case("BatchToSpaceND/grad", "BatchToSpaceND",
             {"input": x, "block_shape": _i([2, 1]), "crops": _i([[0, 1], [2, 0]])},
             grad=["input"]),
        # The block form of a dilated NCHW convolution: channels, rows and columns.
        Case("SpaceToBatchND/grad/three_blocks", "SpaceToBatchND",
             {"input": _x("float32", [2, 3, 5, 4]), "block_shape": _i([1, 2, 2]),
              "paddings": _i([[0, 0], [1, 2], [0, 0]])}, grad=["input"]),
        Case("BatchToSpaceND/grad/three_blocks", "BatchToSpaceND",
             {"input": _x("float32", [8, 3, 4, 2]), "block_shape": _i([1, 2, 4]),
              "crops": _i([[0, 0], [1, 1], [0, 3]])}, grad=["input"]),
        Case("BatchToSpaceND/grad/one_block", "BatchToSpaceND",
             {"input": _x("float32", [6, 2, 3, 2]), "block_shape": _i([3]),
              "crops": _i([[1, 2]])}, grad=["input"]),
        Case("SpaceToBatch/4d", "SpaceToBatch",
             {"input": _x("bfloat16", [2, 3, 5, 2]), "paddings": _i([[1, 0], [0, 1]])},
             {"block_size": 2}),
        Case("BatchToSpace/4d", "BatchToSpace",
             {"input": _x("float32", [8, 3, 3, 2]), "crops": _i([[1, 1], [0, 2]])},
             {"block_size": 2}),
        Case("SpaceToBatch/grad", "SpaceToBatch",
             {"input": _x("float32", [1, 4, 4, 3]), "paddings": _i([[0, 0], [0, 0]])},
             {"block_size": 2}, grad=["input"]),
    ]
    kvu.check(cases)


def test_space_batch_bad_input_fails_like_cpu(kvu):
    f = "float32"
    unsupported = Raises("InvalidArgumentError",
                         "input of rank 4 with 0 block dimensions is not supported")
    cases = [
        # TensorFlow's checks: before any node, the CPU's error class.
        Case("S2B/bad/not_divisible", "SpaceToBatchND",
             {"input": _x(f, [1, 5, 7, 1]), "block_shape": _i([2, 2]),
              "paddings": _i([[0, 0], [0, 0]])},
              expect_error=Raises(
                  "InvalidArgumentError", "padded_shape[0]=5 is not divisible by block_shape[0]=2")),
        Case("B2S/bad/batch", "BatchToSpaceND",
             {"input": _x(f, [3, 2, 2, 1]), "block_shape": _i([2, 2]),
              "crops": _i([[0, 0], [0, 0]])},
              expect_error=Raises(
                  "InvalidArgumentError",
                  "Input batch dimension (3) is not divisible by product of block sizes")),
        Case("S2B/bad/negative_padding", "SpaceToBatchND",
             {"input": _x(f, [1, 4, 4, 1]), "block_shape": _i([2, 2]),
              "paddings": _i([[-2, 2], [0, 0]])},
              expect_error=Raises("InvalidArgumentError", "Paddings must be non-negative")),
        Case("B2S/bad/crops_beyond", "BatchToSpaceND",
             {"input": _x(f, [4, 1, 1, 1]), "block_shape": _i([2, 2]),
              "crops": _i([[2, 1], [0, 0]])},
              expect_error=Raises(
                  "InvalidArgumentError", "cropped_shape[0]=-1 must be non-negative")),
        Case("S2B/bad/zero_block", "SpaceToBatchND",
             {"input": _x(f, [1, 4, 4, 1]), "block_shape": _i([0, 2]),
              "paddings": _i([[0, 0], [0, 0]])},
              error=Raises(
                  "InvalidArgumentError", "The product of the block dimensions must be positive"),
              cpu_error=Raises(
                  "InvalidArgumentError",
                  "All values in block_shape must be positive, got value, 0 at")),
        Case("S2B/bad/paddings_shape", "SpaceToBatchND",
             {"input": _x(f, [1, 4, 4, 1]), "block_shape": _i([2, 2]),
              "paddings": _i([[0, 0, 0], [0, 0, 0]])},
              expect_error=Raises(
                  "InvalidArgumentError", "paddings should have shape [2, 2] instead of [2,3]")),
        Case("S2B/bad/block_rank", "SpaceToBatchND",
             {"input": _x(f, [1, 4, 4, 1]), "block_shape": _i([[2, 2]]),
              "paddings": _i([[0, 0], [0, 0]])},
              expect_error=Raises(
                  "InvalidArgumentError", "block_shape rank should be 1 instead of 2")),
        Case("SpaceToBatch/bad/paddings", "SpaceToBatch",
             {"input": _x(f, [1, 4, 4, 1]), "paddings": _i([[0, 0], [0, 0], [0, 0]])},
             {"block_size": 2},
             expect_error=Raises(
                 "InvalidArgumentError", "paddings should have shape [2, 2] instead of [3,2]")),
        Case("SpaceToBatch/bad/block_size", "SpaceToBatch",
             {"input": _x(f, [1, 4, 4, 1]), "paddings": _i([[0, 0], [0, 0]])},
             {"block_size": 1},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "Value for attr 'block_size' of 1 must be at least minimum 2")),
        Case("BatchToSpace/bad/rank", "BatchToSpace",
             {"input": _x(f, [4, 2, 2]), "crops": _i([[0, 0], [0, 0]])}, {"block_size": 2},
             error=Raises("InvalidArgumentError", "input rank should be == 4 instead of 3"),
             cpu_error=Raises("InvalidArgumentError", "Input rank should be: 4instead of: 3")),
        # No block dimension at all (TensorFlow's identity): the device's own refusal.
        Case("S2B/unserved/no_block", "SpaceToBatchND",
             {"input": _x(f, [4, 3, 2, 2]), "block_shape": np.zeros([0], np.int32),
              "paddings": np.zeros([0, 2], np.int32)},
             error=unsupported),
        Case("B2S/unserved/no_block", "BatchToSpaceND",
             {"input": _x(f, [4, 3, 2, 2]), "block_shape": np.zeros([0], np.int32),
              "crops": np.zeros([0, 2], np.int32)},
             error=unsupported),
    ]
    kvu.check(cases)


# ---- DepthToSpace / SpaceToDepth ------------------------------------------------------------

def test_depth_and_space_equal_cpu(kvu):
    cases = []
    for dtype in _FLOATS:
        cases += [
            Case(f"SpaceToDepth/{dtype}", "SpaceToDepth", {"input": _x(dtype, [1, 4, 6, 3])},
                 {"block_size": 2}),
            Case(f"DepthToSpace/{dtype}", "DepthToSpace", {"input": _x(dtype, [2, 2, 3, 8])},
                 {"block_size": 2}),
            Case(f"SpaceToDepth/{dtype}/block3", "SpaceToDepth",
                 {"input": _x(dtype, [2, 3, 6, 2])}, {"block_size": 3}),
        ]
    cases += [
        Case("SpaceToDepth/uint8", "SpaceToDepth", {"input": _x("uint8", [2, 4, 4, 3])},
             {"block_size": 2}),
        Case("SpaceToDepth/nchw", "depth_space_nchw", {"input": _x("float32", [2, 3, 4, 4])},
             {"op": "SpaceToDepth", "block_size": 2}),
        Case("DepthToSpace/nchw", "depth_space_nchw", {"input": _x("bfloat16", [2, 8, 2, 3])},
             {"op": "DepthToSpace", "block_size": 2}),
        Case("SpaceToDepth/empty", "SpaceToDepth", {"input": _x("float32", [0, 4, 4, 1])},
             {"block_size": 2}, launches=False),
        Case("DepthToSpace/grad", "DepthToSpace", {"input": _x("float32", [1, 2, 3, 8])},
             {"block_size": 2}, grad=["input"]),
        Case("SpaceToDepth/grad", "SpaceToDepth", {"input": _x("float32", [1, 4, 2, 2])},
             {"block_size": 2}, grad=["input"]),
        Case("SpaceToDepth/bad/divisible", "SpaceToDepth", {"input": _x("float32", [1, 5, 6, 1])},
             {"block_size": 2},
             error=Raises(
                 "InvalidArgumentError", "Image width 6 and height 5 should be divisible by: 2"),
             cpu_error=Raises(
                 "InvalidArgumentError", "Image width 6 and height 5 should be divisible by")),
        Case("DepthToSpace/bad/depth", "DepthToSpace", {"input": _x("float32", [1, 2, 2, 6])},
             {"block_size": 2},
             expect_error=Raises(
                 "InvalidArgumentError", "Input depth dimension 6 should be divisible by: 4")),
        # A depth below the block's area is refused, not an empty result.
        Case("DepthToSpace/bad/small_depth", "DepthToSpace",
             {"input": _x("float32", [1, 2, 2, 2])}, {"block_size": 2},
             expect_error=Raises(
                 "InvalidArgumentError", "Input depth dimension 2 should be divisible by: 4")),
        Case("DepthToSpace/bad/rank", "DepthToSpace", {"input": _x("float32", [2, 2, 8])},
             {"block_size": 2},
             expect_error=Raises("InvalidArgumentError", "Input rank should be: 4 instead of: 3")),
        Case("DepthToSpace/bad/block", "DepthToSpace", {"input": _x("float32", [1, 2, 2, 8])},
             {"block_size": 1},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "Value for attr 'block_size' of 1 must be at least minimum 2")),
    ]
    kvu.check(cases)


# ---- ReverseSequence -------------------------------------------------------------------------

def test_reverse_sequence_equals_cpu(kvu):
    cases = []
    for lt in ("int32", "int64"):
        cases += [
            Case(f"ReverseSequence/{lt}/r3", "ReverseSequence",
                 {"input": _x("float32", [3, 5, 2]), "seq_lengths": _i([5, 2, 0], lt)},
                 {"seq_dim": 1, "batch_dim": 0}),
            Case(f"ReverseSequence/{lt}/batch_after_seq", "ReverseSequence",
                 {"input": _x("float32", [4, 2, 3, 2]), "seq_lengths": _i([3, 4], lt)},
                 {"seq_dim": 0, "batch_dim": 1}),
        ]
    cases += [
        Case("ReverseSequence/r5", "ReverseSequence",
             {"input": _x("float32", [2, 2, 3, 2, 4]), "seq_lengths": _i([4, 1, 3])},
             {"seq_dim": 4, "batch_dim": 2}),
        Case("ReverseSequence/r2", "ReverseSequence",
             {"input": _x("float32", [3, 4]), "seq_lengths": _i([1, 4, 2])},
             {"seq_dim": 1, "batch_dim": 0}),
        Case("ReverseSequence/zero", "ReverseSequence",
             {"input": _x("float32", [2, 0, 3]), "seq_lengths": _i([0, 0])},
             {"seq_dim": 1, "batch_dim": 0}, launches=False),
        Case("ReverseSequence/grad", "ReverseSequence",
             {"input": _x("float32", [3, 5, 2]), "seq_lengths": _i([5, 2, 3])},
             {"seq_dim": 1, "batch_dim": 0}, grad=["input"]),
        Case("ReverseSequence/bad/same_axis", "ReverseSequence",
             {"input": _x("float32", [2, 3]), "seq_lengths": _i([1, 1])},
             {"seq_dim": 0, "batch_dim": 0},
             expect_error=Raises("InvalidArgumentError", "batch_dim == seq_dim == 0")),
        Case("ReverseSequence/bad/seq_axis", "ReverseSequence",
             {"input": _x("float32", [2, 3]), "seq_lengths": _i([1, 1])},
             {"seq_dim": 3, "batch_dim": 0},
             expect_error=Raises("InvalidArgumentError", "seq_dim must be < input rank ( 3 vs. 2)")),
        Case("ReverseSequence/bad/count", "ReverseSequence",
             {"input": _x("float32", [2, 3]), "seq_lengths": _i([1, 1, 1])},
             {"seq_dim": 1, "batch_dim": 0},
             expect_error=Raises(
                 "InvalidArgumentError", "Length of seq_lengths != input.dims(0), (3 vs. 2)")),
    ]
    kvu.check(cases)


def test_reverse_sequence_clamps_and_counts_lengths_beyond_the_sequence(kvu):
    # The lengths stay in device memory: a length beyond the sequence (or negative) is clamped
    # and counted, never a read outside the tensor.
    x = np.arange(24, dtype=np.float32).reshape(2, 4, 3)
    got = kvu.call("reverse_sequence_counts", x, np.array([9, -1], np.int32), 1, 0)
    assert got[0] == "ok", got
    expected = x.copy()
    expected[0] = x[0, ::-1]  # clamped to the whole sequence; the other entry unchanged
    np.testing.assert_array_equal(got[1], expected)
    assert got[2] == 2


# ---- DataFormatVecPermute --------------------------------------------------------------------

def test_data_format_vec_permute_equals_cpu(kvu):
    v = _i([10, 20, 30, 40])
    cases = [
        Case("DFVP/nhwc_nchw", "DataFormatVecPermute", {"x": v},
             {"src_format": "NHWC", "dst_format": "NCHW"}),
        Case("DFVP/nchw_nhwc", "DataFormatVecPermute", {"x": v},
             {"src_format": "NCHW", "dst_format": "NHWC"}),
        Case("DFVP/spatial", "DataFormatVecPermute", {"x": _i([3, 7])},
             {"src_format": "NHWC", "dst_format": "NCHW"}),
        Case("DFVP/pairs", "DataFormatVecPermute", {"x": _i([[1, 2], [3, 4], [5, 6], [7, 8]])},
             {"src_format": "NHWC", "dst_format": "NCHW"}),
        Case("DFVP/5d", "DataFormatVecPermute", {"x": _i([1, 2, 3, 4, 5])},
             {"src_format": "NDHWC", "dst_format": "NCDHW"}),
        Case("DFVP/5d_spatial", "DataFormatVecPermute", {"x": _i([[1, 2], [3, 4], [5, 6]])},
             {"src_format": "NDHWC", "dst_format": "NCDHW"}),
        Case("DFVP/bad/size", "DataFormatVecPermute", {"x": _i([1, 2, 3])},
             {"src_format": "NHWC", "dst_format": "NCHW"},
             expect_error=Raises(
                 "InvalidArgumentError", "1D input must be of size 2 or 4, but got shape [3]")),
        Case("DFVP/bad/rank", "DataFormatVecPermute", {"x": _i([[[1, 2]]])},
             {"src_format": "NHWC", "dst_format": "NCHW"},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "input must be a vector or 2D tensor, but got shape [1,1,2]")),
        Case("DFVP/bad/permutation", "DataFormatVecPermute", {"x": v},
             {"src_format": "NHWC", "dst_format": "NHWN"},
             error=Raises("InvalidArgumentError", "must determine a permutation"),
             cpu_error=Raises("InvalidArgumentError",
                              "Destination and source format must determine a permutation")),
    ]
    kvu.check(cases)


# ---- TensorStridedSliceUpdate ----------------------------------------------------------------

def _update(name, dtype, shape, begin, end, strides, value_shape, index="int32", **masks):
    attrs = {m: masks.get(m, 0) for m in ("begin_mask", "end_mask", "ellipsis_mask",
                                          "new_axis_mask", "shrink_axis_mask")}
    return Case(name, "TensorStridedSliceUpdate",
                {"input": _x(dtype, shape), "begin": _i(begin, index), "end": _i(end, index),
                 "strides": _i(strides, index), "value": _x(dtype, value_shape, shift=3)},
                attrs, **_REFUSALS.get(name, {}))


def test_tensor_strided_slice_update_equals_cpu(kvu):
    cases = []
    for dtype in ("float32", "bfloat16", "int32"):
        for index in ("int32", "int64"):
            cases.append(_update(f"TSSU/{dtype}/{index}", dtype, [4, 6], [1, 0], [3, 6], [1, 2],
                                 [2, 3], index))
    cases += [
        _update("TSSU/r5", "float32", [2, 3, 2, 4, 2], [0, 1, 0, 1, 0], [2, 3, 2, 4, 2],
                [1, 1, 2, 2, 1], [2, 2, 1, 2, 2]),
        _update("TSSU/shrink", "float32", [3, 4], [1, 0], [2, 4], [1, 1], [4],
                shrink_axis_mask=1),
        _update("TSSU/masks", "float32", [3, 4, 5], [0, 2], [0, 4], [1, 1], [3, 4, 2],
                ellipsis_mask=1),
        _update("TSSU/empty_value", "float32", [4, 3], [2, 0], [2, 3], [1, 1], [0, 3]),
        _update("TSSU/empty_input", "float32", [0, 3], [0, 0], [0, 3], [1, 1], [0, 3]),
        _update("TSSU/bad/stride0", "float32", [4], [0], [4], [0], [4]),
        Case("TSSU/broadcast_scalar", "strided_slice_update_broadcast",
             {"input": _x("float32", [4, 6]), "begin": _i([1, 0]), "end": _i([3, 6]),
              "strides": _i([1, 2]), "value": t(7.5, "float32")}, {"slice_shape": [2, 3]}),
        Case("TSSU/broadcast_row", "strided_slice_update_broadcast",
             {"input": _x("int32", [4, 6]), "begin": _i([0, 1]), "end": _i([4, 4]),
              "strides": _i([2, 1]), "value": _i([[5, 6, 7]])}, {"slice_shape": [2, 3]}),
    ]
    for c in cases:
        if c.name == "TSSU/empty_input":
            c.launches = False
    kvu.check(cases)


# ---- each family names its node in the stand-in's trace --------------------------------------

def test_trace_names_each_layout_node(tmp_path):
    trace = tmp_path / "trace.txt"
    f = "float32"
    cases = [
        Case("trace/s2b", "SpaceToBatchND", {"input": _x(f, [1, 4, 4, 1]),
                                             "block_shape": _i([2, 2]),
                                             "paddings": _i([[0, 0], [0, 0]])}),
        Case("trace/d2s", "DepthToSpace", {"input": _x("bfloat16", [1, 2, 2, 4])},
             {"block_size": 2}),
        Case("trace/reverse_sequence", "ReverseSequence",
             {"input": _x(f, [2, 3]), "seq_lengths": _i([2, 3])},
             {"seq_dim": 1, "batch_dim": 0}),
        Case("trace/dfvp", "DataFormatVecPermute", {"x": _i([1, 2, 3, 4])},
             {"src_format": "NHWC", "dst_format": "NCHW"}),
        _update("trace/tssu", f, [4, 6], [1, 0], [3, 6], [1, 2], [2, 3]),
    ]
    with KvuTester.fresh({"KVUSIM_TRACE": str(trace)}) as tester:
        results = tester.check(cases)
    failed = {n: r["kvu"] for n, r in results.items() if r["kvu"][0] != "ok"}
    assert not failed, failed
    text = trace.read_text()
    # The update writes its value over a copy of the input with the slice node of the strided
    # slice's gradient, which resolves the slice at each launch.
    for node in ("space_to_batch_f32", "batch_to_space_bf16", "transpose_fwd_bf16",
                 "sequence_reverse_fwd_f32", "gather_fwd_i32", "strided_slice_grad"):
        assert node in text, node


def _created_nodes(trace):
    return re.findall(r"crvNodeCreateWithId\(([^)]*)\)", trace.read_text())


def test_node_chains_in_order(tmp_path):
    trace = tmp_path / "trace.txt"
    cases = [
        Case("chain/s2d_uint8", "SpaceToDepth", {"input": _x("uint8", [1, 4, 6, 3])},
             {"block_size": 2}),
        Case("chain/d2s_bf16", "DepthToSpace", {"input": _x("bfloat16", [1, 2, 3, 8])},
             {"block_size": 2}),
        Case("chain/reverse_sequence", "ReverseSequence",
             {"input": _x("float32", [3, 5, 2]), "seq_lengths": _i([5, 2, 3])},
             {"seq_dim": 1, "batch_dim": 0}),
    ]
    with KvuTester.fresh({"KVUSIM_TRACE": str(trace)}) as tester:
        tester.check(cases)
    assert _created_nodes(trace) == [
        "cast_u8_to_f32", "transpose_fwd_f32", "space_to_batch_f32", "transpose_fwd_f32",
        "cast_f32_to_i32", "cast_i32_to_u8",
        "transpose_fwd_bf16", "batch_to_space_bf16", "transpose_fwd_bf16",
        "transpose", "sequence_reverse_fwd_f32", "transpose"]


def test_bad_input_adds_no_node(tmp_path):
    # Every refusal comes from the host checks, before the kernel adds anything to the graph.
    trace = tmp_path / "trace.txt"
    f = "float32"
    cases = [
        Case("none/s2b", "SpaceToBatchND", {"input": _x(f, [1, 5, 7, 1]),
                                            "block_shape": _i([2, 2]),
                                            "paddings": _i([[0, 0], [0, 0]])},
                                            expect_error=Raises(
                                                "InvalidArgumentError", "padded_shape[0]=5 is not divisible by block_shape[0]=2")),
        Case("none/b2s", "BatchToSpaceND", {"input": _x(f, [3, 2, 2, 1]),
                                            "block_shape": _i([2, 2]),
                                            "crops": _i([[0, 0], [0, 0]])},
                                            expect_error=Raises(
                                                "InvalidArgumentError", "Input batch dimension (3) is not divisible by product of block sizes")),
        Case("none/d2s", "DepthToSpace", {"input": _x(f, [1, 2, 2, 6])}, {"block_size": 2},
             expect_error=Raises(
                 "InvalidArgumentError", "Input depth dimension 6 should be divisible by: 4")),
        Case("none/reverse_sequence", "ReverseSequence",
             {"input": _x(f, [2, 3]), "seq_lengths": _i([1, 1, 1])},
             {"seq_dim": 1, "batch_dim": 0},
             expect_error=Raises(
                 "InvalidArgumentError", "Length of seq_lengths != input.dims(0), (3 vs. 2)")),
        Case("none/dfvp", "DataFormatVecPermute", {"x": _i([1, 2, 3])},
             {"src_format": "NHWC", "dst_format": "NCHW"},
             expect_error=Raises(
                 "InvalidArgumentError", "1D input must be of size 2 or 4, but got shape [3]")),
        _update("none/tssu", f, [4], [0], [4], [0], [4]),
    ]
    with KvuTester.fresh({"KVUSIM_TRACE": str(trace)}) as tester:
        results = tester.check(cases)
    assert all(r["kvu"][0] == "error" for r in results.values()), results
    assert _created_nodes(trace) == []
