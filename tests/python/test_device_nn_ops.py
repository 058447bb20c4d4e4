"""The device's own softmax-family ops and the shape functions of its normalization, softmax
and dropout ops. Device ops run as GraphDef nodes on KVU (soft placement off) against CPU
compositions of TensorFlow's own ops, and each run must have launched work on the stand-in.
"""
import numpy as np
import pytest

from conftest import assert_bfloat16_within
from kvu_tester import Case, t
from kvu_tester import kvu  # noqa: F401 (the fixture)


def _values(shape, shift=0, scale=1.0):
    pool = np.array([1.5, -2.25, 0.75, 3.0, -0.5, 7.0, 2.0, -4.0, 0.25, 1.25, -3.5])
    n = int(np.prod(shape))
    return (scale * pool[(np.arange(n) * 7 + shift) % len(pool)]).reshape(shape).astype(np.float32)


def _assert_ran_on_device(counts):
    launches, nodes = counts
    assert launches > 0 and nodes > 0, counts


# ---- shape functions --------------------------------------------------------------------------

_F = "float32"
_SHAPE_CASES = [
    # (name, op, inputs [(dtype, shape)], attrs, output shapes or the error fragment)
    ("layer_norm/last_axis", "KaveroLayerNorm",
     [(_F, [8, 16, 32]), (_F, [32]), (_F, [32])],
     {"T": "dtype:float32", "axes": np.array([-1], np.int32), "epsilon": np.array(1e-3, np.float32)},
     [[8, 16, 32], [8, 16, 1], [8, 16, 1]]),
    ("layer_norm/from_axis_1", "KaveroLayerNorm",
     [(_F, [8, 16, 32]), (_F, [32]), (_F, [32])],
     {"T": "dtype:float32", "axes": np.array([1], np.int32), "epsilon": np.array(1e-3, np.float32)},
     [[8, 16, 32], [8, 1, 1], [8, 1, 1]]),
    ("layer_norm/empty_axes", "KaveroLayerNorm",
     [(_F, [8, 16, 32]), (_F, [32]), (_F, [32])],
     {"T": "dtype:float32", "axes": np.array([], np.int32), "epsilon": np.array(1e-3, np.float32)},
     "axes must hold at least one int32 element"),
    ("layer_norm_v2/rows", "KaveroLayerNormV2",
     [(_F, [8, 16, 32]), (_F, [32]), (_F, [32])], {"T": "dtype:float32", "epsilon": 1e-3},
     [[8, 16, 32], [128], [128]]),
    ("layer_norm_v2/not_divisible", "KaveroLayerNormV2",
     [(_F, [100]), (_F, [3]), (_F, [3])], {"T": "dtype:float32", "epsilon": 1e-3},
     "evenly divisible"),
    ("layer_norm_grad_v2", "KaveroLayerNormGradV2",
     [(_F, [8, 16, 32]), (_F, [8, 16, 32]), (_F, [128]), (_F, [128]), (_F, [32])],
     {"T": "dtype:float32", "epsilon": 1e-3},
     [[1, 128, 32, 1], [32], [32]]),
    ("layer_norm_grad/takes_grad_in", "KaveroLayerNormGrad",
     [(_F, [4, 6]), (_F, [4, 6]), (_F, [4, 1]), (_F, [4, 1]), (_F, [6])],
     {"T": "dtype:float32", "axes": np.array([1], np.int32), "epsilon": np.array(1e-3, np.float32)},
     [[4, 6], [6], [6]]),
    ("instance_norm", "KaveroInstanceNorm",
     [(_F, [2, 4, 4, 3]), (_F, [3]), (_F, [3])], {"T": "dtype:float32", "epsilon": 1e-3},
     [[2, 4, 4, 3], [2, 3], [2, 3]]),
    ("instance_norm/unknown_rank", "KaveroInstanceNorm",
     [(_F, None), (_F, [3]), (_F, [3])], {"T": "dtype:float32", "epsilon": 1e-3},
     [None, [None, 3], [None, 3]]),
    ("instance_norm_grad", "KaveroInstanceNormGrad",
     [(_F, [2, 4, 4, 3]), (_F, [2, 4, 4, 3]), (_F, [2, 3]), (_F, [2, 3]), (_F, [3])],
     {"T": "dtype:float32", "epsilon": 1e-3}, [[2, 4, 4, 3], [3], [3]]),
    ("norm_moments/keep_var_only", "KaveroNormMoments", [(_F, [2, 3, 4])],
     {"T": "dtype:float32", "axes": np.array([0, 1], np.int32), "keep_dims_mean": False,
      "keep_dims_var": True},
     [[4], [1, 1, 4]]),
    ("norm_moments/negative_axis", "KaveroNormMoments", [(_F, [2, 3, 4])],
     {"T": "dtype:float32", "axes": np.array([-1], np.int32)}, [[2, 3], [2, 3]]),
    ("norm_moments/axis_out_of_range", "KaveroNormMoments", [(_F, [2, 3, 4])],
     {"T": "dtype:float32", "axes": np.array([3], np.int32)},
     "Invalid reduction dimension 3 for input with 3 dimensions."),
    ("norm_moments/unknown_rank", "KaveroNormMoments", [(_F, None)],
     {"T": "dtype:float32", "axes": np.array([5], np.int32)}, [None, None]),
    ("fused_batch_norm/nchw", "KaveroFusedBatchNormV3",
     [(_F, [2, 5, 7, 9]), (_F, [5]), (_F, [5])],
     {"T": "dtype:float32", "U": "dtype:float32", "data_format": "NCHW"},
     [[2, 5, 7, 9], [5], [5], None, None]),
    ("fused_batch_norm/nhwc_inference", "KaveroFusedBatchNormV3",
     [(_F, [2, 5, 7, 9]), (_F, [9]), (_F, [9])],
     {"T": "dtype:float32", "U": "dtype:float32", "is_training": False},
     [[2, 5, 7, 9], [9], [9], None, None]),
    ("fused_batch_norm/scale_not_channels", "KaveroFusedBatchNormV3",
     [(_F, [2, 5, 7, 9]), (_F, [5]), (_F, [5])],
     {"T": "dtype:float32", "U": "dtype:float32"}, "Dimensions must be equal"),
    ("fused_batch_norm/rank_3", "KaveroFusedBatchNormV3",
     [(_F, [2, 5, 7]), (_F, [7]), (_F, [7])],
     {"T": "dtype:float32", "U": "dtype:float32"}, "must be rank 4"),
    ("softmax/scalar", "KaveroSoftmax", [(_F, [])], {"T": "dtype:float32"},
     "must be at least rank 1"),
    ("masked_softmax", "KaveroMaskedSoftmax", [(_F, [3, 5]), ("int32", [3])],
     {"T": "dtype:float32"}, [[3, 5]]),
    ("softmax_grad", "KaveroSoftmaxGrad", [(_F, [3, 5]), (_F, [3, 5])],
     {"T": "dtype:float32", "axis": np.array(-1, np.int32)}, [[3, 5]]),
    ("dropout", "KaveroDropout", [(_F, [3, 5])],
     {"T": "dtype:float32", "ratio": np.array(0.5, np.float32)}, [[3, 5], [3, 5]]),
    ("dropout_grad/takes_mask", "KaveroDropoutGrad", [(_F, [3, 5]), ("int8", [3, 5])],
     {"T": "dtype:float32", "ratio": np.array(0.5, np.float32)}, [[3, 5]]),
    ("softmax_dropout/intermediate_unknown", "_KaveroSoftmaxDropout",
     [(_F, [3, 5]), ("int32", [1])], {"T": "dtype:float32"}, [[3, 5], [3, 5], None]),
]


def test_shape_functions(kvu):
    bad = []
    for name, op, inputs, attrs, want in _SHAPE_CASES:
        got = kvu.call("nn_op_output_shapes", op, inputs, attrs)
        if isinstance(want, str):
            if got[0] != "error" or want not in got[2]:
                bad.append(f"{name}: want an error with {want!r}, got {got}")
        elif got != ["ok", want]:
            bad.append(f"{name}: want {want}, got {got}")
    assert not bad, "\n".join(bad)


def test_fused_batch_norm_bad_data_format_is_refused(kvu):
    got = kvu.call("nn_op_output_shapes", "KaveroFusedBatchNormV3",
                   [(_F, [2, 5, 7, 9]), (_F, [9]), (_F, [9])],
                   {"T": "dtype:float32", "U": "dtype:float32", "data_format": "NCDHW"})
    # The attribute's own allowed values refuse it before the shape function runs.
    assert got[0] == "error" and "NCDHW" in got[2], got


# ---- softmax with an axis, and the gradients ---------------------------------------------------

_AXIS_CASES = [([8, 1000], -1), ([3, 4, 5], 1), ([3, 4, 5], 0), ([2, 3, 4, 5], -3),
               ([2, 3, 4, 5, 6], -1), ([2, 3, 4, 5, 6], 4)]


@pytest.mark.parametrize("op,cpu", [("KaveroSoftmax", "softmax"),
                                    ("KaveroLogSoftmax", "log_softmax")])
def test_softmax_with_axis_equals_cpu(kvu, op, cpu):
    import math
    for shape, axis in _AXIS_CASES:
        x = _values(shape)
        got = kvu.call("device_op_run", op, [x], {"T": "dtype:float32", "axis": axis})
        assert got[0] == "ok", (shape, axis, got)
        _assert_ran_on_device(got[2])
        shifted = x - x.max(axis=axis, keepdims=True)
        e = np.exp(shifted.astype(np.float64))
        s = e.sum(axis=axis, keepdims=True)
        want = shifted - np.log(s) if cpu == "log_softmax" else e / s
        np.testing.assert_allclose(got[1][0], want, rtol=2e-6, atol=2e-6,
                                   err_msg=f"{shape} axis {axis}")
    assert not math.isnan(got[1][0].sum())


def _bfloat16_softmax_grad_scale(op, logits, dy, axis):
    """The rounding scale (conftest.assert_bfloat16_within) of the bfloat16 device gradient
    against the float32 tape's: the device gets y rounded to bfloat16 (dy and the logits here
    are bfloat16 values), computes in one node and rounds its result; both sides sum in float32
    (2^-24 of the terms' magnitude per addition, 2^-16 in units of a bfloat16 rounding)."""
    x = np.asarray(logits, np.float64)
    dy = np.asarray(dy, np.float64)
    n = x.shape[axis]
    shifted = x - x.max(axis=axis, keepdims=True)
    log_y = shifted - np.log(np.exp(shifted).sum(axis=axis, keepdims=True))
    y = np.exp(log_y)
    total = lambda a: a.sum(axis=axis, keepdims=True)  # noqa: E731
    if op == "KaveroLogSoftmaxGrad":
        # dx = dy - exp(y) sum(dy), y the log-probabilities, each moved by up to |y|.
        dx = dy - y * total(dy)
        return y * np.abs(total(dy)) * np.abs(log_y) + np.abs(dx) + n * 2.0 ** -16 * (
            total(np.abs(dy)) * y + np.abs(dx))
    # dx = y (dy - sum(dy y)), each y moved by up to |y|.
    dx = y * (dy - total(dy * y))
    return (np.abs(dx) + y * total(np.abs(dy) * y) + np.abs(dx)
            + n * 2.0 ** -16 * (y * total(np.abs(dy) * y) + np.abs(dx)))


@pytest.mark.parametrize("op", ["KaveroSoftmaxGrad", "KaveroLogSoftmaxGrad"])
def test_softmax_gradients_equal_the_cpu_tape_gradient(kvu, op):
    for dtype in ("float32", "bfloat16"):
        for shape, axis in _AXIS_CASES:
            logits, dy = _values(shape), _values(shape, shift=3, scale=0.5)
            got = kvu.call("softmax_grad_vs_tape", op, logits, dy, axis, dtype)
            assert got[0] == "ok", (dtype, shape, axis, got)
            _assert_ran_on_device(got[3])
            where = f"{dtype} {shape} axis {axis}"
            if dtype == "float32":
                np.testing.assert_allclose(got[2], got[1], rtol=1e-5, atol=1e-5, err_msg=where)
            else:
                assert_bfloat16_within(got[2], got[1],
                                       _bfloat16_softmax_grad_scale(op, logits, dy, axis),
                                       err_msg=where)


def test_softmax_gradient_is_the_tape_gradient(kvu):
    """With the attribute's default axis (the last), the device op is the CPU's GradientTape
    gradient of softmax too."""
    got = kvu.call("softmax_tape_gradient_matches_formula", _values([4, 6]),
                   _values([4, 6], shift=3))
    assert got[0] == "ok", got
    _assert_ran_on_device(got[3])
    np.testing.assert_allclose(got[2], got[1], rtol=1e-5, atol=1e-6)


_REFUSALS = [
    # (op, x shape, axis attribute value, error class, message fragment)
    ("KaveroSoftmax", [2, 3, 4], 3, "InvalidArgumentError", "axis"),
    ("KaveroSoftmax", [2, 3, 4], -4, "InvalidArgumentError", "axis"),
    ("KaveroSoftmax", [2, 3, 4, 5, 6], 1, "UnimplementedError", "only the last axis"),
    ("KaveroSoftmaxGrad", [2, 3, 4], 3, "InvalidArgumentError", "out of range"),
    ("KaveroLogSoftmaxGrad", [2, 3, 4, 5, 6], 1, "UnimplementedError", "only the last axis"),
    ("KaveroSoftmaxGrad", [2, 3], [0, 1], "InternalError", "Improper axis attribute"),
    ("KaveroSoftmaxGrad", [2, 3], 1.0, "InvalidArgumentError", "axis must be an int32"),
]


def test_bad_axes_are_refused(kvu):
    bad = []
    for op, shape, axis, cls, fragment in _REFUSALS:
        x = _values(shape)
        inputs = [x] if op == "KaveroSoftmax" else [x, x]
        if op == "KaveroSoftmax":
            attr = axis
        else:
            attr = np.array(axis, np.float32 if isinstance(axis, float) else np.int32)
        got = kvu.call("device_op_run", op, inputs, {"T": "dtype:float32", "axis": attr})
        if got[0] != "error" or got[1] != cls or fragment not in got[2]:
            bad.append(f"{op} {shape} axis {axis}: want {cls} with {fragment!r}, got {got[:3]}")
    assert not bad, "\n".join(bad)


def test_softmax_with_dropout_placeholder_fails_loudly(kvu):
    got = kvu.call("device_op_run", "KaveroSoftmaxDropout", [_values([2, 3])],
                   {"T": "dtype:float32"}, 1)
    assert got[0] == "error" and got[1] == "UnimplementedError", got
    assert "is not supported: Not working in eager mode." in got[2], got


def test_empty_softmax_gradient_keeps_its_shape(kvu):
    empty = np.zeros([0, 7], np.float32)
    got = kvu.call("device_op_run", "KaveroSoftmaxGrad", [empty, empty],
                   {"T": "dtype:float32", "axis": np.array(-1, np.int32)})
    assert got[0] == "ok", got
    assert got[1][0].shape == (0, 7)


# ---- cross entropy over an empty batch --------------------------------------------------------

def test_dense_cross_entropy_of_an_empty_batch_keeps_the_class_dimension(kvu):
    op = "SoftmaxCrossEntropyWithLogits"
    empty = t(np.zeros([0, 5]), "float32", [0, 5])
    kvu.check([
        Case(f"{op}/empty_batch", op, {"features": empty, "labels": empty}, launches=False),
        Case(f"{op}/empty_batch_labels_1xC", op,
             {"features": empty, "labels": t(np.full([1, 5], 0.2), "float32", [1, 5])},
             launches=False),
    ])


# ---- layer normalization ----------------------------------------------------------------------

_LAYER_NORM_CASES = [
    # (x shape, axis, v2): gamma and beta take the shape of the normalized axes
    ([4, 6], 1, False),
    ([2, 3, 4], 2, False),
    ([2, 3, 4], 1, False),  # two normalized axes, a gamma of rank 2
    ([2, 2, 3, 5], 3, False),  # rank 4: the node layout is x's own
    ([2, 2, 2, 3, 4], 4, False),
    ([8, 16, 32], 2, True),
    ([1, 128, 96, 1], 2, True),  # the V2 search finds the trailing run of 96 * 1 elements
    ([8, 4, 6], 1, True),
]


@pytest.mark.parametrize("dtype,tol", [("float32", 2e-5), ("bfloat16", 3e-2)])
def test_layer_norm_and_its_gradient_equal_the_moments_composition(kvu, dtype, tol):
    names = ["y", "mean", "istd", "dx", "dbeta", "dgamma"]
    for shape, axis, v2 in _LAYER_NORM_CASES:
        norm = shape[axis:]
        x = _values(shape, scale=1.5)
        gamma, beta = _values(norm, shift=5, scale=0.5), _values(norm, shift=2)
        got = kvu.call("layer_norm_vs_composition", x, gamma, beta, _values(shape, shift=4),
                       axis, v2, dtype)
        assert got[0] == "ok", (shape, axis, v2, got)
        _assert_ran_on_device(got[3])
        for name, want, have in zip(names, got[1], got[2]):
            if name == "dx" and v2:  # the V2 gradient op hands dx over as [1, rows, cols, 1]
                have = have.reshape(want.shape)
            assert have.shape == want.shape, (shape, axis, name, have.shape, want.shape)
            # The parameter gradients sum over every row: scale the tolerance with the rows.
            scale = np.prod(shape) / np.prod(norm) if name in ("dbeta", "dgamma") else 1
            np.testing.assert_allclose(have, want, rtol=tol, atol=tol * scale,
                                       err_msg=f"{dtype} {shape} axis {axis} v2={v2} {name}")


def test_layer_norm_refusals(kvu):
    x, gamma = _values([2, 3, 4]), _values([4])
    # The gradient op takes its axis as given: -1 differs from rank(x) - rank(gamma) = 2.
    got = kvu.call("layer_norm_vs_composition", x, gamma, gamma, x, -1)
    assert got[0] == "error" and got[1] == "InternalError", got
    assert ("Unsupported case, normalization axis (-1) is different from parameters axis (2)."
            in got[2]), got
    for attrs, cls, fragment in (
            ({"axes": np.array([-4], np.int32), "epsilon": np.array(1e-3, np.float32)},
             "InvalidArgumentError", "out of range"),
            # Refused by the shape function already, when the graph is imported.
            ({"axes": np.array([1.0], np.float32), "epsilon": np.array(1e-3, np.float32)},
             "ValueError", "axes must hold at least one int32"),
            ({"axes": np.array([2], np.int32), "epsilon": np.array([1e-3, 1], np.float32)},
             "InvalidArgumentError", "epsilon must be one float"),
    ):
        got = kvu.call("device_op_run", "KaveroLayerNorm", [x, gamma, gamma],
                       dict(attrs, T="dtype:float32"), 3)
        assert got[0] == "error" and got[1] == cls, (attrs, got)
        assert fragment in got[2], (attrs, got)
    # A beta that does not cover the normalized axes is refused before any node reads it.
    got = kvu.call("device_op_run", "KaveroLayerNorm", [x, _values([3]), gamma],
                   {"T": "dtype:float32", "axes": np.array([2], np.int32),
                    "epsilon": np.array(1e-3, np.float32)}, 3)
    assert got[0] == "error" and got[1] == "InvalidArgumentError", got


# ---- dropout ----------------------------------------------------------------------------------

def _check_dropout(x, dy, ratio, got, tol):
    assert got[0] == "ok", got
    (y, mask, dx), second, counts = got[1], got[2], got[3]
    _assert_ran_on_device(counts)
    assert mask.dtype == np.int8 and set(np.unique(mask)) <= {0, 1}, np.unique(mask)
    kept = mask.astype(bool)
    np.testing.assert_allclose(y[kept], x[kept] / (1 - ratio), rtol=tol)
    assert (y[~kept] == 0).all()
    # The kept count within six standard deviations of the binomial's mean.
    n = mask.size
    assert abs(kept.sum() - n * (1 - ratio)) <= 6 * np.sqrt(n * ratio * (1 - ratio)), kept.sum()
    # The gradient goes through the forward node's mask.
    np.testing.assert_allclose(dx, dy * mask / (1 - ratio), rtol=tol)
    return mask, second


@pytest.mark.parametrize("dtype,tol", [("float32", 1e-6), ("bfloat16", 1e-2)])
def test_dropout_keeps_scales_and_repeats_its_mask(kvu, dtype, tol):
    shape = [64, 130]
    x = _values(shape, scale=0.5)
    x[x == 0] = 1.0
    dy = _values(shape, shift=3)
    masks = {}
    for ratio in (0.1, 0.5):
        for seed, seed2 in ((7, 3), (8, 3)):
            got = kvu.call("dropout_on_kvu", x, dy, ratio, seed, seed2, None, dtype)
            mask, second = _check_dropout(x, dy, ratio, got, tol)
            # A graph built again with the same seeds drops the same elements.
            np.testing.assert_array_equal(second, mask)
            masks[(ratio, seed)] = mask
        assert (masks[(ratio, 7)] != masks[(ratio, 8)]).any()


def test_stateful_dropout_takes_its_seed_from_the_input(kvu):
    shape = [3, 4, 5, 6, 7]  # rank 5: folded for the node
    x, dy = _values(shape, scale=0.5), _values(shape, shift=1)
    by_seed = {}
    for random_seed in (11, 12):
        got = kvu.call("dropout_on_kvu", x, dy, 0.3, 0, 0, random_seed)
        by_seed[random_seed], second = _check_dropout(x, dy, 0.3, got, 1e-6)
        np.testing.assert_array_equal(second, by_seed[random_seed])
    assert (by_seed[11] != by_seed[12]).any()


def test_dropout_gradient_broadcasts_to_the_mask_and_refuses_the_rest(kvu):
    mask = np.array([[1, 0, 1], [0, 1, 1]], np.int8)
    ratio = np.array(0.25, np.float32)
    got = kvu.call("device_op_run", "KaveroDropoutGrad", [_values([2, 1]), mask],
                   {"T": "dtype:float32", "ratio": ratio})
    assert got[0] == "ok", got
    _assert_ran_on_device(got[2])
    np.testing.assert_allclose(got[1][0], _values([2, 1]) * mask / 0.75, rtol=1e-6)
    got = kvu.call("device_op_run", "KaveroDropoutGrad", [_values([2, 4]), mask],
                   {"T": "dtype:float32", "ratio": ratio})
    assert got[0] == "error" and got[1] == "InvalidArgumentError", got
    assert "Incompatible shapes" in got[2], got


@pytest.mark.expects_cpu_fallback(reason="the refused cluster is offered to the host, which "
                                          "refuses the ratio too")
def test_malformed_ratio_is_refused_when_the_kernel_is_made(kvu):
    # In a cluster too: the refused cluster's host road refuses the ratio the same way instead
    # of taking its first value.
    x = _values([2, 3])
    for ratio, cls, fragment in (
            (np.array([0.5, 0.5], np.float32), "InvalidArgumentError", "ratio must hold one"),
            (np.array(0.5, np.float64), "InternalError",
             "Invalid ratio dtype: expected float or bfloat16, got double"),
    ):
        for clustered in (False, True):
            got = kvu.call("device_op_run", "KaveroDropout", [x],
                           {"T": "dtype:float32", "ratio": ratio}, 2, clustered)
            assert got[0] == "error" and got[1] == cls and fragment in got[2], (ratio, got)


# ---- norm moments -----------------------------------------------------------------------------

def test_norm_moments_kernel_serves_inputs_of_two_ranks(kvu):
    """One kernel object with a negative axis: each rank gets its own axis, as tf.nn.moments."""
    xs = [_values([8, 32]), _values([2, 4, 32], shift=2)]
    got = kvu.call("norm_moments_on_kvu", xs, [-1])
    assert got[0] == "ok", got
    _assert_ran_on_device(got[3])
    for (want_m, want_v), (m, v) in zip(got[1], got[2]):
        assert m.shape == want_m.shape and v.shape == want_v.shape
        np.testing.assert_allclose(m, want_m, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(v, want_v, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("shape,axes,keep_mean,keep_var", [
    ([8, 6, 5, 4], [0, 1, 2], False, False),
    ([8, 6, 5, 4], [2, 0], True, False),
    ([3, 5], [0, 1], False, True),
    ([2, 3, 4, 5, 3], [1, 3], True, True),
])
def test_norm_moments_equal_tf_moments(kvu, shape, axes, keep_mean, keep_var):
    got = kvu.call("norm_moments_on_kvu", [_values(shape, scale=2.0)], axes, keep_mean, keep_var)
    assert got[0] == "ok", got
    _assert_ran_on_device(got[3])
    (want_m, want_v), (m, v) = got[1][0], got[2][0]
    assert m.shape == want_m.shape and v.shape == want_v.shape, (m.shape, v.shape)
    np.testing.assert_allclose(m, want_m, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(v, want_v, rtol=1e-5, atol=1e-5)


def test_norm_moments_axis_out_of_range_for_the_fed_rank(kvu):
    # The placeholder's unknown rank lets the graph exist; the kernel refuses the axis.
    got = kvu.call("norm_moments_on_kvu", [_values([4, 5])], [2])
    assert got[0] == "error" and got[1] == "InvalidArgumentError", got
    assert "Invalid reduction dimension 2 for input with 2 dimensions." in got[2], got


# ---- instance normalization -------------------------------------------------------------------

@pytest.mark.parametrize("dtype,tol", [("float32", 2e-5), ("bfloat16", 3e-2)])
def test_instance_norm_and_its_gradient_equal_the_moments_composition(kvu, dtype, tol):
    names = ["y", "mean", "istd", "dx", "dbeta", "dgamma"]
    for shape in ([2, 4, 5, 3], [2, 3, 4, 5, 3]):  # NHWC, and NDHWC folded for the node
        x = _values(shape, scale=1.5)
        gamma, beta = _values([3], shift=5, scale=0.5), _values([3], shift=2)
        got = kvu.call("instance_norm_vs_composition", x, gamma, beta, _values(shape, shift=4),
                       dtype)
        assert got[0] == "ok", (shape, got)
        _assert_ran_on_device(got[3])
        for name, want, have in zip(names, got[1], got[2]):
            assert have.shape == want.shape, (shape, name, have.shape, want.shape)
            scale = np.prod(shape) / 3 if name in ("dbeta", "dgamma") else 1
            np.testing.assert_allclose(have, want, rtol=tol, atol=tol * scale,
                                       err_msg=f"{dtype} {shape} {name}")


def test_instance_norm_refusals(kvu):
    x, c = _values([2, 4, 4, 3]), _values([3])
    cases = [
        ([_values([2, 4, 3]), c, c], {"axis": -1}, "input must be a 4D or 5D tensor"),
        ([x, c, c], {"axis": 3},
         "supports only NHWC and NDHWC format, but channel dimmension was given at axis: 3"),
        ([x, c, _values([1, 3])], {"axis": -1}, "gamma must be a 1D tensor, but got shape: [1,3]"),
        ([x, _values([4]), _values([4])], {"axis": -1}, "one value per channel"),
    ]
    for inputs, attrs, fragment in cases:
        got = kvu.call("device_op_run", "KaveroInstanceNorm", inputs,
                       dict(attrs, T="dtype:float32", epsilon=1e-3), 3)
        assert got[0] == "error" and got[1] == "InvalidArgumentError", (fragment, got)
        assert fragment in got[2], (fragment, got)
    # axis 4 names the channel of a 4-D input as well as -1 does.
    got = kvu.call("device_op_run", "KaveroInstanceNorm", [x, c, c],
                   {"T": "dtype:float32", "epsilon": 1e-3, "axis": 4}, 3)
    assert got[0] == "ok", got
    _assert_ran_on_device(got[2])


# ---- masked softmax ---------------------------------------------------------------------------

def _masked_softmax(x, counts):
    rows = x.reshape(-1, x.shape[-1]).astype(np.float64)
    per = rows.shape[0] // counts.size
    out = np.zeros_like(rows)
    for r, row in enumerate(rows):
        v = int(np.clip(counts.ravel()[r // per], 0, row.size))
        if v:
            e = np.exp(row[:v] - row[:v].max())
            out[r, :v] = e / e.sum()
    return out.reshape(x.shape)


def test_masked_softmax_equals_the_masked_formula(kvu):
    cases = [
        (_values([4, 10]), np.array([10, 3, 0, 12], np.int32)),
        (_values([2, 8, 16, 16], scale=0.5), np.arange(16, dtype=np.int32).reshape(2, 8)),
        (_values([3, 2, 7]), np.array([1, 7, 5], np.int32)),
    ]
    for x, counts in cases:
        got = kvu.call("device_op_run", "KaveroMaskedSoftmax", [x, counts],
                       {"T": "dtype:float32"})
        assert got[0] == "ok", (x.shape, got)
        _assert_ran_on_device(got[2])
        np.testing.assert_allclose(got[1][0], _masked_softmax(x, counts), rtol=2e-6,
                                   atol=1e-7, err_msg=str(x.shape))
    got = kvu.call("device_op_run", "KaveroMaskedSoftmax",
                   [_values([4, 10]), np.array([1, 2, 3], np.int32)], {"T": "dtype:float32"})
    assert got[0] == "error" and got[1] == "InvalidArgumentError", got


# ---- registrations ----------------------------------------------------------------------------

def test_device_op_registrations(kvu):
    from kvu_tester import kernel_def

    def typed(op, *types):
        return [kernel_def(op, [("T", [t])]) for t in types]

    f, bf = "DT_FLOAT", "DT_BFLOAT16"
    expected = {
        "KaveroSoftmax": typed("KaveroSoftmax", f, bf),
        "KaveroLogSoftmax": typed("KaveroLogSoftmax", f, bf),
        "KaveroSoftmaxGrad": typed("KaveroSoftmaxGrad", f, bf),
        "KaveroLogSoftmaxGrad": typed("KaveroLogSoftmaxGrad", f, bf),
        "KaveroSoftmaxDropout": typed("KaveroSoftmaxDropout", f, bf),
        "KaveroMaskedSoftmax": [kernel_def("KaveroMaskedSoftmax")],
        "KaveroLayerNorm": typed("KaveroLayerNorm", f, bf),
        "KaveroLayerNormV2": typed("KaveroLayerNormV2", f, bf),
        "KaveroLayerNormGrad": [kernel_def("KaveroLayerNormGrad")],
        "KaveroLayerNormGradV2": [kernel_def("KaveroLayerNormGradV2")],
        "KaveroInstanceNorm": [kernel_def("KaveroInstanceNorm")],
        "KaveroInstanceNormGrad": [kernel_def("KaveroInstanceNormGrad")],
        "KaveroNormMoments": typed("KaveroNormMoments", f, bf),
        "KaveroDropout": typed("KaveroDropout", bf, f),
        "KaveroDropoutStateful": typed("KaveroDropoutStateful", bf, f),
        "KaveroDropoutGrad": typed("KaveroDropoutGrad", bf, f),
        "_KaveroSoftmaxDropout": typed("_KaveroSoftmaxDropout", f, bf),
        "KaveroFusedBatchNormV3": [kernel_def("KaveroFusedBatchNormV3")],
    }
    import json

    def canonical(defs):  # the class labels are the classes' mangled names: not compared
        return sorted(json.dumps({k: v for k, v in d.items() if k != "label"}, sort_keys=True)
                      for d in defs)

    found = kvu.call("registered_kvu_kernels", sorted(expected))
    for op, want in sorted(expected.items()):
        assert canonical(found[op]) == canonical(want), (op, found[op])
