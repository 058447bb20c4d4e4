"""Softmax, cross entropy, L2 loss and fused batch normalization on KVU against TensorFlow's
CPU kernels (kvu_tester.py): soft placement off, the stand-in's launch counters rise.

bfloat16 cases are compared with the CPU computing in float32 from the same rounded inputs
(the device computes these ops in float32 and rounds once). Softmax sums its row in another
order than the CPU's vectorised kernel, hence a few ulps more.
"""
import numpy as np
import pytest

from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)
from fused_graph_checks import CLUSTERING, run_scenarios

_INF = float("inf")
_BF16 = ("bfloat16", "float32")


def _values(n, scale=1.0, shift=0):
    pool = [1.5, -2.25, 0.75, 3.0, -0.5, 7.0, 2.0, -4.0, 0.25, 1.25, -3.5]
    return [scale * pool[(i * 7 + shift) % len(pool)] for i in range(n)]


def _x(shape, dtype="float32", scale=1.0, shift=0):
    return t(_values(int(np.prod(shape)), scale, shift), dtype, shape)


# ---- softmax ------------------------------------------------------------------------------

def _softmax_cases(op):
    cases = []
    for dtype in ("float32", "bfloat16"):
        oracle = _BF16 if dtype == "bfloat16" else None
        for shape in ([8, 1000], [3, 7], [9], [2, 3, 4, 5], [2, 3, 4, 5, 6]):
            cases.append(Case(f"{op}/{dtype}/{shape}", op, {"logits": _x(shape, dtype)},
                              oracle=oracle, ulps=8 if dtype == "float32" else 2))
        cases.append(Case(f"{op}/{dtype}/empty", op, {"logits": t([], dtype, [0, 10])},
                          launches=False))
    # Rows holding -inf, and a row of nothing but -inf (NaN, as on the CPU).
    rows = [[-_INF, 1.0, 2.0, -_INF], [-_INF] * 4, [0.5, -_INF, 3.0, 1.0]]
    cases.append(Case(f"{op}/neg_inf", op, {"logits": t(rows, "float32")}, ulps=8))
    cases.append(Case(f"{op}/grad", op, {"logits": _x([4, 6])}, grad=["logits"],
                      dy=_x([4, 6], shift=3), ulps=16))
    cases.append(Case(f"{op}/scalar", op, {"logits": t(1.0)},
                      expect_error=Raises("InvalidArgumentError",
                                          "logits must have >= 1 dimension, got []")))
    return cases


@pytest.mark.parametrize("op", ["Softmax", "LogSoftmax"])
def test_softmax_equals_cpu(kvu, op):
    kvu.check(_softmax_cases(op))


def test_log_softmax_gives_the_cpu_bits(kvu):
    # The CPU's log-softmax takes exp in the packets of its row sum (the scalar form after a
    # row's last whole packet), sums in Eigen's order (rows over 8192 split at packet boundaries
    # of the whole matrix, so odd row lengths move the split) and takes the logarithm of the sums
    # in packets over the rows, the last rows % 8 in the scalar form: the device gives its bits.
    rng = np.random.RandomState(11)
    cases = []
    for shape in ([3, 13], [64, 203], [9, 1003], [3, 20011], [13], [2, 3, 67]):
        x = rng.uniform(-10, 10, shape).astype(np.float32)
        cases.append(Case(f"LogSoftmax bits {shape}", "LogSoftmax", {"logits": t(x)}, ulps=0))
    # A row with NaN, one with +inf and one of -inf only: NaN rows, as on the CPU.
    rows = rng.uniform(-3, 3, [11, 40]).astype(np.float32)
    rows[1, 7], rows[4, 39], rows[9] = np.nan, np.inf, -np.inf
    cases.append(Case("LogSoftmax bits, rows with specials", "LogSoftmax",
                      {"logits": t(rows)}, ulps=0))
    kvu.check(cases)


_GRAPH_LOG_SOFTMAX = """
rng = np.random.RandomState(12)
out = {}
for shape in ((64, 203), (3, 20011)):
    x = rng.uniform(-10, 10, shape).astype(np.float32)
    for device in (KVU, CPU):
        @tf.function
        def step(x):
            return tf.nn.log_softmax(x * 2.0)
        with tf.device(device):
            y = step(tf.constant(x))
        out[f"{device} {shape}"] = {"y": y.numpy().view(np.int32).tolist(), "device": y.device}
return out
"""


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_log_softmax_in_graphs_gives_the_cpu_bits(plugin, tmp_path, clustering):
    got = run_scenarios(plugin, {"ls": _GRAPH_LOG_SOFTMAX}, tmp_path, clustering)["ls"].value
    for shape in ((64, 203), (3, 20011)):
        kvu_side, cpu_side = got[f"/device:KVU:0 {shape}"], got[f"/device:CPU:0 {shape}"]
        assert "KVU:0" in kvu_side["device"], kvu_side["device"]
        a, b = np.array(kvu_side["y"]), np.array(cpu_side["y"])
        assert (a == b).all(), (shape, np.flatnonzero(a != b)[:8])


# ---- cross entropy --------------------------------------------------------------------------

def test_dense_cross_entropy_broadcasts_labels_and_refuses_bad_shapes(kvu):
    op = "SoftmaxCrossEntropyWithLogits"
    probs = np.abs(np.array(_values(20), dtype=np.float64)).reshape(4, 5)
    probs = probs / probs.sum(axis=1, keepdims=True)
    cases = []
    for dtype in ("float32", "bfloat16"):
        oracle = _BF16 if dtype == "bfloat16" else None
        cases.append(Case(f"{op}/{dtype}", op, {"features": _x([4, 5], dtype),
                                                "labels": t(probs, dtype)},
                          oracle=oracle, ulps=8 if dtype == "float32" else 2))
    cases += [
        Case(f"{op}/labels_1xC", op, {"features": _x([4, 5]), "labels": t(probs[:1], "float32")},
             ulps=8),
        Case(f"{op}/labels_Bx1", op, {"features": _x([4, 5]),
                                      "labels": t([[0.5], [1.0], [0.0], [2.0]], "float32")},
             ulps=8),
        Case(f"{op}/bad_broadcast", op, {"features": _x([2, 3]), "labels": _x([2, 4])},
             error=Raises("InvalidArgumentError", "Incompatible shapes: [2,4] vs. [2,3]"),
            cpu_error=Raises("InvalidArgumentError",
                             "logits and labels must be broadcastable: logits_size=[2,3]")),
        # The CPU broadcasts rank-1 labels; the device takes [B, C] labels only.
        Case(f"{op}/rank1_labels", op, {"features": _x([2, 3]), "labels": _x([3])},
             error=Raises("InvalidArgumentError", "labels must be 2-dim")),
    ]
    results = kvu.check(cases)
    assert results[f"{op}/bad_broadcast"]["kvu"][1] == "InvalidArgumentError"


def test_sparse_cross_entropy_with_both_label_types(kvu):
    op = "SparseSoftmaxCrossEntropyWithLogits"
    cases = []
    for dtype in ("float32", "bfloat16"):
        oracle = _BF16 if dtype == "bfloat16" else None
        for ltype in ("int32", "int64"):
            cases.append(Case(f"{op}/{dtype}/{ltype}", op,
                              {"features": _x([6, 7], dtype), "labels": t([0, 6, 3, 3, 1, 5], ltype)},
                              oracle=oracle, ulps=8 if dtype == "float32" else 2))
    cases += [
        Case(f"{op}/wide", op, {"features": _x([64, 1000]),
                                "labels": t([(i * 37) % 1000 for i in range(64)], "int32")}, ulps=8),
        Case(f"{op}/no_classes", op, {"features": t([], "float32", [4, 0]),
                                      "labels": t([0, 0, 0, 0], "int32")}, launches=False,
                                      expect_error=Raises(
                                          "InvalidArgumentError", "Must have at least one class, but got logits shape [4,0]")),
        Case(f"{op}/bad_rank", op, {"features": _x([2, 3]), "labels": t([[0], [1]], "int32")},
             error=Raises("InvalidArgumentError", "labels must be 1-dim"),
            cpu_error=Raises("InvalidArgumentError", "labels must be 1-D, but got shape [2,1]")),
        Case(f"{op}/bad_rows", op, {"features": _x([2, 3]), "labels": t([0, 1, 2], "int32")},
             expect_error=Raises(
                 "InvalidArgumentError",
                 "logits and labels must have the same first dimension, got logits")),
    ]
    kvu.check(cases)


def test_out_of_range_sparse_label_is_counted_and_stays_in_its_row(kvu):
    logits = np.array(_values(12), dtype=np.float32).reshape(3, 4)
    loss, backprop, counted, launches = kvu.call("sparse_xent_on_kvu", logits,
                                                 np.array([1, 4, -1], dtype=np.int32))
    assert launches > 0
    assert counted == 2
    # The good row equals the CPU formula; the bad rows are NaN, never another row's values.
    e = np.exp(logits[0] - logits[0].max())
    want = e / e.sum()
    want[1] -= 1
    np.testing.assert_allclose(backprop[0], want, rtol=1e-5)
    np.testing.assert_allclose(loss[0], -np.log(e[1] / e.sum()), rtol=1e-5)
    assert np.isnan(backprop[1:]).all()


# ---- L2 loss ----------------------------------------------------------------------------------

def test_l2_loss_equals_cpu(kvu):
    kvu.check([
        Case("L2Loss/f32", "L2Loss", {"t": _x([3, 5, 7])}, ulps=8),
        Case("L2Loss/bf16", "L2Loss", {"t": _x([4, 9], "bfloat16")}, oracle=_BF16, ulps=2),
        Case("L2Loss/scalar", "L2Loss", {"t": t(3.0)}),
        Case("L2Loss/empty", "L2Loss", {"t": t([], "float32", [0, 3])}),
        Case("L2Loss/grad", "L2Loss", {"t": _x([2, 3])}, grad=["t"]),
    ])


# ---- fused batch normalization ------------------------------------------------------------

def _bn_inputs(shape, fmt, dtype="float32"):
    c = shape[1] if fmt.startswith("NC") else shape[-1]
    return {"x": _x(shape, dtype, 0.5), "scale": t(_values(c, 0.5, 1), "float32"),
            "offset": t(_values(c, 0.25, 2), "float32"),
            "mean": t(_values(c, 0.1, 3), "float32"),
            "variance": t(np.abs(_values(c, 1.0, 4)) + 0.5, "float32")}


_BN_RTOL = 64  # batch statistics are summed in another order than on the CPU


def _bn_case(name, op, inputs, attrs):
    """Training compares every output; inference the three TensorFlow defines."""
    if attrs["is_training"]:
        return Case(name, op, inputs, attrs, ulps=_BN_RTOL)
    return Case(name, "batch_norm_main_outputs", inputs, dict(attrs, op=op), ulps=_BN_RTOL)


def _bn_cases():
    cases = []
    layouts = (("NHWC", [2, 3, 4, 5]), ("NCHW", [2, 5, 3, 4]), ("NDHWC", [2, 2, 3, 2, 4]))
    for fmt, shape in layouts:
        for training, factor in ((True, 1.0), (True, 0.9), (False, 1.0)):
            name = f"V3/{fmt}/{'train' if training else 'infer'}/{factor}"
            attrs = {"epsilon": 0.001, "exponential_avg_factor": factor, "data_format": fmt,
                     "is_training": training}
            cases.append(_bn_case(name, "FusedBatchNormV3", _bn_inputs(shape, fmt), attrs))
    for op in ("FusedBatchNorm", "FusedBatchNormV2"):
        for training in (True, False):
            cases.append(_bn_case(f"{op}/{training}", op, _bn_inputs([2, 3, 4, 5], "NHWC"),
                                  {"epsilon": 0.001, "is_training": training}))
    # TensorFlow's messages for bad channel counts, in both layouts, and a bad format.
    bad = _bn_inputs([2, 3, 4, 4], "NHWC")
    bad["scale"] = t([1.0, 2.0, 3.0], "float32")
    for fmt, why in [("NHWC", "scale must have the same number of elements as the channels of x, "
                              "got 3 and 4"),
                     ("NCHW", "offset must have the same number of elements as the channels of x, "
                              "got 4 and 3")]:
        cases.append(Case(f"V3/bad_scale/{fmt}", "FusedBatchNormV3", bad,
                          {"data_format": fmt, "is_training": True},
                          expect_error=Raises("InvalidArgumentError", why)))
    cases.append(Case("V3/bad_format", "FusedBatchNormV3", _bn_inputs([2, 3, 4, 5], "NHWC"),
                      {"data_format": "HWNC", "is_training": True},
                      expect_error=Raises(
                          "InvalidArgumentError", 'Value for attr \'data_format\' of "HWNC" is not in the list of allowed')))
    # An empty batch: NaN statistics, as on the CPU.
    empty = _bn_inputs([0, 3, 4, 5], "NHWC")
    empty["x"] = t([], "float32", [0, 3, 4, 5])
    cases.append(Case("V3/empty", "batch_norm_main_outputs", empty,
                      {"op": "FusedBatchNormV3", "is_training": True}))
    return cases


def test_fused_batch_norm_equals_cpu(kvu):
    results = kvu.check(_bn_cases())
    for fmt in ("NHWC", "NCHW"):
        assert results[f"V3/bad_scale/{fmt}"]["kvu"][1] == "InvalidArgumentError"


def test_fused_batch_norm_gradients_through_the_tape(kvu):
    cases = []
    for fmt, shape in (("NHWC", [2, 3, 4, 5]), ("NCHW", [2, 5, 3, 4])):
        for training in (True, False):
            # In inference the CPU leaves the reserve outputs unwritten: only the three
            # outputs TensorFlow defines are compared there.
            cases.append(Case(f"grad/{fmt}/{training}",
                              "FusedBatchNormV3" if training else "batch_norm_main_outputs",
                              _bn_inputs(shape, fmt),
                              {"epsilon": 0.001, "data_format": fmt, "is_training": training,
                               **({} if training else {"op": "FusedBatchNormV3"})},
                              grad=["x", "scale", "offset"], ulps=_BN_RTOL, atol=1e-5))
    kvu.check(cases)
