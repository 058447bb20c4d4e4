"""The device-only "KaveroFusedBatchNormV3" (training without running statistics) against
TensorFlow's "FusedBatchNormV3" on the CPU, and "_KaveroSoftmaxDropout" against the CPU's
softmax and the dropout formula. Graphs run on KVU with soft placement off, and every run must
have launched work on the stand-in.
"""
import numpy as np
import pytest

from kvu_tester import kvu  # noqa: F401 (the fixture)


def _values(shape, shift=0, scale=1.0):
    pool = np.array([1.5, -2.25, 0.75, 3.0, -0.5, 7.0, 2.0, -4.0, 0.25, 1.25, -3.5])
    n = int(np.prod(shape))
    return (scale * pool[(np.arange(n) * 7 + shift) % len(pool)]).reshape(shape).astype(np.float32)


def _assert_ran_on_device(counts):
    launches, nodes = counts
    assert launches > 0 and nodes > 0, counts


# ---- KaveroFusedBatchNormV3 -------------------------------------------------------------------

def _bn_inputs(shape, fmt):
    c = shape[1] if fmt == "NCHW" else shape[-1]
    # An offset from zero in x makes a wrong mean or a missing Bessel factor visible.
    return _values(shape, 0, 0.5) + 3.0, _values([c], 1, 0.5), _values([c], 2, 0.25)


_BN_CASES = [  # name, x shape, data_format, dtype
    ("nhwc", [2, 3, 4, 5], "NHWC", "float32"),
    ("nchw", [2, 5, 3, 4], "NCHW", "float32"),
    ("one_per_channel", [1, 1, 1, 6], "NHWC", "float32"),
    ("rank5_nhwc", [2, 2, 3, 2, 4], "NHWC", "float32"),
    ("rank5_nchw", [2, 4, 2, 3, 2], "NCHW", "float32"),
    ("bfloat16", [2, 3, 4, 5], "NHWC", "bfloat16"),
]


@pytest.mark.parametrize("name,shape,fmt,dtype", _BN_CASES, ids=[c[0] for c in _BN_CASES])
def test_kavero_batch_norm_equals_cpu_training(kvu, name, shape, fmt, dtype):
    x, scale, offset = _bn_inputs(shape, fmt)
    got = kvu.call("kavero_batch_norm_vs_cpu", x, scale, offset,
                   {"epsilon": 0.001, "data_format": fmt}, dtype)
    assert got[0] == "ok", got
    kvu_out, cpu, counts = got[1], got[2], got[3]
    assert cpu[0] == "ok", cpu
    _assert_ran_on_device(counts)
    y, mean, var, saved_var, rs3 = kvu_out
    cpu_y, cpu_mean, cpu_var, cpu_saved_mean, cpu_saved_var, cpu_rs3 = cpu[1]
    y_rtol = 1.0 / 128 if dtype == "bfloat16" else 2e-5
    np.testing.assert_allclose(y, cpu_y, rtol=y_rtol, atol=y_rtol)
    # The batch mean is the saved mean too.
    for got_stat, want in ((mean, cpu_mean), (mean, cpu_saved_mean), (var, cpu_var),
                           (saved_var, cpu_saved_var)):
        assert got_stat.shape == want.shape
        np.testing.assert_allclose(got_stat, want, rtol=2e-5, atol=1e-6)
    assert rs3.shape == () and rs3 == 0, rs3


def test_kavero_batch_norm_of_an_empty_batch(kvu):
    x = np.zeros([0, 3, 4, 5], np.float32)
    got = kvu.call("kavero_batch_norm_vs_cpu", x, _values([5]), _values([5], 1), {})
    assert got[0] == "ok", got
    y, mean, var, saved_var, rs3 = got[1]
    assert y.shape == (0, 3, 4, 5)
    # The CPU's NaN statistics of an empty batch.
    np.testing.assert_array_equal(mean, got[2][1][1])
    np.testing.assert_array_equal(var, got[2][1][2])
    assert mean.shape == var.shape == saved_var.shape == (5,)
    assert np.isnan(mean).all() and np.isnan(var).all()
    assert rs3.shape == (0,)


_BN_REFUSALS = [  # name, x shape, scale length, offset length, attrs, error class, message
    ("inference", [2, 3, 4, 4], 4, 4, {"is_training": False}, "InvalidArgumentError",
     "KaveroFusedBatchNorm supports only training path"),
    ("average_factor", [2, 3, 4, 4], 4, 4, {"exponential_avg_factor": 0.9},
     "InvalidArgumentError",
     "KaveroFusedBatchNorm has no running statistics: exponential_avg_factor must be 1, got 0.9"),
    # Channels-first data is checked too (C = dimension 1): no node reads past scale.
    ("nchw_scale", [2, 3, 4, 4], 4, 3, {"data_format": "NCHW"}, "InvalidArgumentError",
     "scale must have the same number of elements as the channels of x, got 4 and 3"),
    ("nhwc_offset", [2, 3, 4, 4], 4, 3, {}, "InvalidArgumentError",
     "offset must have the same number of elements as the channels of x, got 3 and 4"),
    ("rank3", [2, 3, 4], 4, 4, {}, "InvalidArgumentError", "input must be 4 or 5-dimensional"),
]


@pytest.mark.parametrize("name,shape,c_scale,c_offset,attrs,cls,message", _BN_REFUSALS,
                         ids=[c[0] for c in _BN_REFUSALS])
def test_kavero_batch_norm_refusals(kvu, name, shape, c_scale, c_offset, attrs, cls, message):
    got = kvu.call("kavero_batch_norm_vs_cpu", _values(shape), _values([c_scale]),
                   _values([c_offset], 1), attrs)
    assert got[0] == "error" and got[1] == cls, got
    assert message in got[2], got[2]


# ---- _KaveroSoftmaxDropout --------------------------------------------------------------------

_DROPOUT_CASES = [  # name, logits shape, axis, rate, dtype
    ("rows", [64, 500], -1, 0.3, "float32"),
    ("outer_axis", [300, 6], 0, 0.5, "float32"),
    ("rank5_last_axis", [4, 3, 5, 6, 40], -1, 0.2, "float32"),
    ("bfloat16", [40, 300], -1, 0.25, "bfloat16"),
    ("rate_zero", [8, 50], -1, 0.0, "float32"),
]


@pytest.mark.parametrize("name,shape,axis,rate,dtype", _DROPOUT_CASES,
                         ids=[c[0] for c in _DROPOUT_CASES])
def test_softmax_dropout_is_a_dropped_scaled_softmax(kvu, name, shape, axis, rate, dtype):
    logits = _values(shape, 3, 0.7)
    got = kvu.call("softmax_dropout_on_kvu", logits, [7, 7, 8], rate, axis, dtype)
    assert got[0] == "ok", got
    runs, soft, counts = got[1], got[2], got[3]
    _assert_ran_on_device(counts)
    out, mask, inter = runs[0]
    assert out.shape == mask.shape == inter.shape == tuple(shape)
    assert mask.dtype == np.int8 and set(np.unique(mask)) <= {0, 1}
    rtol = 1.0 / 128 if dtype == "bfloat16" else 4e-6
    np.testing.assert_allclose(inter, soft, rtol=rtol, atol=1e-7)
    # Kept elements are the softmax scaled by 1 / (1 - rate), dropped ones zero.
    scale = np.float32(1) / (np.float32(1) - np.float32(rate))
    want = np.where(mask == 1, inter * scale, np.float32(0))
    if dtype == "float32":
        np.testing.assert_array_equal(out, want)
    else:
        np.testing.assert_allclose(out, want, rtol=1.0 / 128, atol=0)
        assert (out[mask == 0] == 0).all()
    # The kept count lies within six standard deviations of the binomial's mean.
    n = mask.size
    sd = np.sqrt(n * rate * (1 - rate))
    assert abs(int(mask.sum()) - n * (1 - rate)) <= max(6 * sd, 0), (int(mask.sum()), n, rate)
    # Reproducible per seed; another seed drops others.
    np.testing.assert_array_equal(runs[1][1], mask)
    np.testing.assert_array_equal(runs[1][0], out)
    if rate > 0:
        assert (runs[2][1] != mask).any()


def test_softmax_dropout_of_empty_logits_gives_three_empty_outputs(kvu):
    got = kvu.call("softmax_dropout_on_kvu", np.zeros([0, 10], np.float32), [1], 0.5)
    assert got[0] == "ok", got
    assert [a.shape for a in got[1][0]] == [(0, 10)] * 3


_DROPOUT_REFUSALS = [  # name, logits shape, axis, rate, error class, message
    ("axis_beyond_rank", [4, 6], 2, 0.5, "InvalidArgumentError",
     "Improper value for sofmax axis: 2"),
    ("axis_below_rank", [4, 6], -3, 0.5, "InvalidArgumentError",
     "Improper value for sofmax axis: -3"),
    ("rank5_inner_axis", [2, 2, 2, 2, 3], 1, 0.5, "UnimplementedError", "softmax of rank 5"),
    # The stand-in refuses the node when the graph compiles: nothing is divided by zero.
    ("rate_one", [4, 6], -1, 1.0, "FailedPreconditionError", "graph::compile"),
]


@pytest.mark.parametrize("name,shape,axis,rate,cls,message", _DROPOUT_REFUSALS,
                         ids=[c[0] for c in _DROPOUT_REFUSALS])
def test_softmax_dropout_refusals(kvu, name, shape, axis, rate, cls, message):
    got = kvu.call("softmax_dropout_on_kvu", _values(shape), [1], rate, axis)
    assert got[0] == "error" and got[1] == cls, got
    assert message in got[2], got[2]
