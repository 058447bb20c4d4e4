"""Bad arguments on KVU are refused as TensorFlow's CPU kernel refuses them: the same error class
and the CPU's words, eagerly and in a tf.function with auto-clustering on and off (kvu_tester.py).

A refusal made while a cluster is compiled would otherwise reach the caller as InternalError or
FailedPreconditionError, which code catching InvalidArgumentError misses. The host fallback is
off, so that a refusal in a cluster comes from the device's kernel and not from the CPU's.
"""
import numpy as np
import pytest

from kvu_tester import Case, KvuTester, Raises, t

_IA = "InvalidArgumentError"


def _i(values):
    return t(values, "int32")


def _f(values):
    return t(values, "float32")


# name, op, inputs, attributes, the CPU's refusal.
_REFUSALS = [
    ("top_k negative k", "TopKV2", {"input": _f([1.0, 2.0]), "k": _i(-1)}, {},
     "Need k >= 0, got -1"),
    ("top_k k above the last dimension", "TopKV2", {"input": _f([[1.0, 2.0]]), "k": _i(3)}, {},
     "input must have at least k columns. Had 2, needed 3"),
    ("sparse_to_dense index depth below the rank", "SparseToDense",
     {"sparse_indices": _i([[1]]), "output_shape": _i([2, 3]), "sparse_values": _i(7),
      "default_value": _i(-5)}, {}, "output_shape has incorrect number of elements: 2 should be: 1"),
    ("sparse_to_dense empty indices into a vector", "SparseToDense",
     {"sparse_indices": _i(np.zeros([1, 0])), "output_shape": _i([3]), "sparse_values": _i(7),
      "default_value": _i(-5)}, {}, "output_shape has incorrect number of elements: 1 should be: 0"),
    ("gather axis not a scalar", "GatherV2",
     {"params": _f([1.0, 2.0, 3.0]), "indices": _i([0]), "axis": _i([0, 0])}, {},
     "axis must be scalar"),
    ("concat axis not a scalar", "ConcatV2",
     {"values": [_f([1.0, 2.0]), _f([3.0])], "axis": _i([0, 0])}, {},
     "axis tensor should be a scalar integer, but got shape [2]"),
    ("concat axis of rank 2", "ConcatV2",
     {"values": [_f([1.0, 2.0]), _f([3.0])], "axis": _i([[0]])}, {},
     "axis tensor should be a scalar integer, but got shape [1,1]"),
    ("concat v1 dimension not a scalar", "Concat",
     {"concat_dim": _i([0, 0]), "values": [_f([1.0, 2.0]), _f([3.0])]}, {},
     "concat_dim tensor should be a scalar integer, but got shape [2]"),
    ("concat other dimension differs", "ConcatV2",
     {"values": [_f([[1.0, 2.0]]), _f([[1.0, 2.0, 3.0]])], "axis": _i(0)}, {},
     "ConcatOp : Dimension 1 in both shapes must be equal: shape[0] = [1,2] vs. shape[1] = [1,3]"),
    ("expand_dims axis beyond the rank", "ExpandDims", {"input": _f([1.0, 2.0]), "axis": _i(5)},
     {}, "Tried to expand dim index 5 for tensor with 1 dimensions."),
    ("expand_dims axis below the rank", "ExpandDims", {"input": _f([1.0, 2.0]), "axis": _i(-3)},
     {}, "Tried to expand dim index -3 for tensor with 1 dimensions."),
    ("expand_dims two axes", "ExpandDims", {"input": _f([1.0, 2.0]), "axis": _i([0, 1])}, {},
     "'dim' must be a tensor with a single value"),
    ("band_part num_lower not a scalar", "MatrixBandPart",
     {"input": _f(np.ones([2, 2])), "num_lower": _i([1, 2]), "num_upper": _i(0)}, {},
     "num_lower must be scalar, got shape [2]"),
    # Already refused alike; kept in the table as the likeliest bad arguments.
    ("one_hot negative depth", "OneHot",
     {"indices": _i([0, 1]), "depth": _i(-1), "on_value": _f(1.0), "off_value": _f(0.0)}, {},
     "depth must be non-negative, got: -1"),
    ("tile negative multiple", "Tile", {"input": _f([[1.0, 2.0]]), "multiples": _i([1, -1])}, {},
     "Expected multiples[1] >= 0, but got -1"),
    ("reshape element count", "Reshape", {"tensor": _f([1.0, 2.0, 3.0]), "shape": _i([2, 2])}, {},
     "Input to reshape is a tensor with 3 values, but the requested shape has 4"),
    ("slice beyond the input", "Slice",
     {"input": _f([1.0, 2.0, 3.0]), "begin": _i([2]), "size": _i([2])}, {},
     "Expected size[0] in [0, 1], but got 2"),
    ("pad negative", "Pad", {"input": _f([1.0, 2.0]), "paddings": _i([[-1, 0]])}, {},
     "Paddings must be non-negative: -1 0"),
    ("split uneven", "Split", {"axis": _i(0), "value": _f([1.0, 2.0, 3.0])}, {"num_split": 2},
     "Number of ways to split should evenly divide the split dimension, but got split_dim 0 "
     "(size = 3) and num_split 2"),
    ("range zero delta", "Range", {"start": _i(0), "limit": _i(5), "delta": _i(0)}, {},
     "Requires delta != 0: 0"),
    ("transpose repeated axis", "Transpose", {"x": _f([[1.0, 2.0]]), "perm": _i([0, 0])}, {},
     "1 is missing from {0,0}."),
]
# The gradients that do not broadcast: inputs of [4,3] and [3] (the device's nodes would).
_ROWS_BY_COLUMN = np.arange(12.0).reshape(4, 3) / 7.0 + 0.25
_REFUSALS += [
    (f"{op} inputs of two shapes", op, {first: _f(_ROWS_BY_COLUMN), second: _f([0.5, 1.0, 2.0])},
     {}, "must have the same size and shape.  Input 0: [4,3] != input 1: [3]")
    for op, first, second in [("ReluGrad", "gradients", "features"),
                              ("Relu6Grad", "gradients", "features"),
                              ("LeakyReluGrad", "gradients", "features"),
                              ("EluGrad", "gradients", "outputs"),
                              ("SeluGrad", "gradients", "outputs")]]
_REFUSALS += [
    (f"{op} inputs of two sizes", op, {"y": _f(_ROWS_BY_COLUMN), "dy": _f([0.5, 1.0, 2.0])}, {},
     "The two arguments to a cwise op must have same number of elements, got 12 and 3")
    for op in ["TanhGrad", "SigmoidGrad", "SqrtGrad", "RsqrtGrad", "ReciprocalGrad"]]


def _modes(name, op, inputs, attrs, **kw):
    """The case eagerly and in a tf.function with clustering on and off, its inputs of unknown
    shape there (shape inference at tracing would refuse the rows before any kernel)."""
    cases = [Case(f"{name} eager", op, inputs, attrs, **kw)]
    for clustered in (True, False):
        cases.append(Case(f"{name} function clustered={clustered}", "raw_op_of_unknown_inputs",
                          inputs, {"op": op, "clustered": clustered, **attrs}, **kw))
    return cases


@pytest.fixture(scope="module")
def no_fallback():
    with KvuTester.fresh({"TF_CPU_RUNTIME_FALLBACK": "off"}) as tester:
        yield tester


def test_bad_arguments_are_refused_in_the_cpus_class_and_words(no_fallback):
    cases = []
    for name, op, inputs, attrs, text in _REFUSALS:
        cases += _modes(name, op, inputs, attrs, expect_error=Raises(_IA, text))
    results = no_fallback.check(cases)
    # Nothing of TensorFlow's own (placement, shape inference) refused the rows first: each
    # error names the op's own check.
    for name, res in results.items():
        assert "Could not satisfy device specification" not in res["kvu"][2], (name, res["kvu"])


def test_unary_gradients_read_inputs_of_two_shapes_flat_as_the_cpu(no_fallback):
    """(y, dy) of as many elements but two shapes: TensorFlow's CPU kernel reads both flat and
    gives y's shape; the device does the same instead of failing its compilation."""
    y = np.arange(1.0, 7.0).reshape(2, 3) / 7.0
    dy = np.arange(6.0).reshape(3, 2) / 5.0 - 0.5
    cases = []
    for op in ["TanhGrad", "SigmoidGrad", "SqrtGrad", "RsqrtGrad", "ReciprocalGrad"]:
        cases += _modes(f"{op} [2,3] and [3,2]", op, {"y": _f(y), "dy": _f(dy)}, {}, ulps=4)
        cases += _modes(f"{op} [6] and [2,1,3]", op,
                        {"y": _f(y.reshape(6)), "dy": _f(dy.reshape(2, 1, 3))}, {}, ulps=4)
    no_fallback.check(cases)


def test_sparse_to_dense_scalar_output_holds_the_value(no_fallback):
    """An output of shape [] with its indices of shape [k, 0]: every index names the one element,
    which takes the value (the default only when k is 0)."""
    empty = np.zeros([1, 0])
    cases = []
    for label, indices, values, default, dtype, attrs in [
            ("int32 scalar value", _i(empty), 7, -5, "int32", {}),
            ("int32 vector value", _i(empty), [7], -5, "int32", {}),
            ("float", _i(empty), 2.5, -1.0, "float32", {}),
            ("int64 indices and values", t(empty, "int64"), [2 ** 31 - 1], 3, "int64", {}),
            ("bool", _i(empty), True, False, "bool", {}),
            # Two indices of the one element, unchecked: the last value is written.
            ("two indices unchecked", _i(np.zeros([2, 0])), [7, 8], -5, "int32",
             {"validate_indices": False}),
            ("no index", _i(np.zeros([0, 0])), np.zeros([0]), -5, "int32", {})]:
        index_type = "int64" if indices["dtype"] == "int64" else "int32"
        inputs = {"sparse_indices": indices, "output_shape": t(np.zeros([0]), index_type),
                  "sparse_values": t(values, dtype), "default_value": t(default, dtype)}
        cases += _modes(f"SparseToDense scalar {label}", "SparseToDense", inputs, attrs)
    results = no_fallback.check(cases)
    assert results["SparseToDense scalar int32 scalar value eager"]["kvu"][1][0]["value"] == 7
