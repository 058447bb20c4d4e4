"""NonMaxSuppressionV2 to V5 on KVU against the CPU: eager and in tf.function with clustering
on and off, padding both ways, the limits the device refuses, soft suppression on the host; the
registrations of these ops and of CombinedNonMaxSuppression."""
import json
import textwrap

import numpy as np
import pytest

from conftest import run_python
from kvu_tester import Case, KvuTester, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)
from test_indexing_sequences import _defs, _table


def _boxes(seed=3, n=16):
    """Clusters of overlapping boxes with distinct scores, some corners given swapped, one box
    without area."""
    rng = np.random.RandomState(seed)
    centers = rng.uniform(0.2, 0.8, size=(4, 2))[rng.randint(0, 4, size=n)]
    half = rng.uniform(0.05, 0.2, size=(n, 2))
    boxes = np.concatenate([centers - half, centers + half], axis=1)
    boxes[1::5] = boxes[1::5][:, [2, 3, 0, 1]]  # y2, x2, y1, x1: TensorFlow orders the corners
    boxes[7] = [0.5, 0.5, 0.5, 0.9]  # no area: overlaps nothing
    scores = rng.permutation(n).astype(np.float64) / n + 0.01
    return boxes, scores


_B, _S = _boxes()
_N = len(_S)


def _nms(name, version, max_output, iou, score_threshold=0.3, pad=False, sigma=0.0,
         boxes=_B, scores=_S, **kw):
    inputs = {"boxes": t(boxes), "scores": t(scores), "max_output_size": t(max_output, "int32"),
              "iou_threshold": t(iou)}
    attrs = {}
    if version >= 3:
        inputs["score_threshold"] = t(score_threshold)
    if version >= 4:
        attrs["pad_to_max_output_size"] = pad
    if version == 5:
        inputs["soft_nms_sigma"] = t(sigma)
    return Case(f"NonMaxSuppressionV{version}/{name}", f"NonMaxSuppressionV{version}", inputs,
                attrs, **kw)


def test_non_max_suppression_equals_cpu(kvu):
    cases = []
    for v in (2, 3, 4, 5):
        cases += [
            _nms("fewer_than_kept", v, 3, 0.5),
            _nms("more_than_boxes", v, _N + 4, 0.5),
            _nms("iou_0", v, _N, 0.0),
            _nms("iou_1", v, _N, 1.0),
        ]
    for v in (3, 4, 5):
        cases += [
            _nms("score_threshold_-inf", v, _N, 0.4, score_threshold=-np.inf),
            _nms("nothing_passes", v, 5, 0.4, score_threshold=2.0),
            # Equal scores: the lower position is taken first.
            _nms("equal_scores", v, _N, 0.4, scores=np.round(_S * 4) / 4),
            # A NaN score passes no threshold: its box is never selected.
            _nms("nan_scores", v, _N, 0.4, scores=np.where(np.arange(_N) % 5 == 2, np.nan, _S)),
        ]
    for v in (4, 5):
        cases += [
            _nms("padded_beyond_boxes", v, _N + 4, 0.5, pad=True),
            _nms("padded_fewer_than_kept", v, 2, 0.5, pad=True),
            _nms("padded_nothing_passes", v, 6, 0.5, score_threshold=2.0, pad=True),
            _nms("no_boxes_padded", v, 3, 0.5, pad=True, boxes=np.zeros([0, 4]),
                 scores=np.zeros([0])),
        ]
    # No boxes and no padding: every output is empty, nothing to launch.
    cases += [
        _nms("no_boxes", v, 3, 0.5, boxes=np.zeros([0, 4]), scores=np.zeros([0]), launches=False)
        for v in (2, 3)
    ]
    cases += [
        _nms("sigma_-0", 5, _N, 0.5, sigma=-0.0),
        # Soft suppression is not offered on the device: the call runs on the host.
        _nms("soft_sigma_0.5", 5, _N, 0.5, sigma=0.5, host=True),
        _nms("soft_sigma_0.5_padded", 5, _N, 0.5, sigma=0.5, pad=True, host=True),
        # On the host TensorFlow's kernel refuses it alike.
        _nms("soft_sigma_negative", 5, _N, 0.5, sigma=-0.5,
             expect_error=Raises("InvalidArgumentError", "soft_nms_sigma_val must be >= 0")),
    ]
    kvu.check(cases)


_NAN, _INF = float("nan"), float("inf")
# A box with a NaN corner, one reaching to infinity, one suppressed by the first.
_NF_BOXES = np.array([[0, 0, 1, 1], [_NAN, 0, 1, 1], [0, 0, 1.1, 1], [0, 0, _INF, 1]])
_NF_SCORES = np.array([0.9, 0.8, 0.7, 0.6])


def _non_finite_boxes(seed=5, n=24):
    """_boxes() with corners made NaN, -inf or inf, two boxes of infinite area (their IoU is
    NaN), one of NaN area from finite corners, and equal and negative scores."""
    boxes, scores = _boxes(seed, n)
    for i, v in zip(range(2, n, 5), [_NAN, -_INF, _INF, _NAN, _NAN]):
        boxes[i, i % 4] = v
    boxes[[3, 9], 2] = _INF
    boxes[11] = [-3e38, 0.2, 3e38, 0.2]
    scores = np.round(scores * 8) / 8 - 0.3
    return boxes, scores


def test_non_max_suppression_with_non_finite_boxes_equals_cpu(kvu):
    # TensorFlow's loop: a candidate whose IoU with a kept box is NaN gets the weight 0; with a
    # score threshold below 0 it is queued again with score 0 and kept after the others.
    nf = {"boxes": _NF_BOXES, "scores": _NF_SCORES}
    cases = [_nms("issue_boxes", 2, 5, 0.5, **nf),
             _nms("issue_boxes/max_2", 2, 2, 0.5, **nf)]
    for v in (3, 4, 5):
        for thr in (0.4, 0.0, -1.0):
            cases.append(_nms(f"issue_boxes/score_{thr}", v, 5, 0.5, score_threshold=thr, **nf))
        cases.append(_nms("nan_box_first", v, 5, 0.5, score_threshold=-1.0,
                          boxes=np.array([[_NAN, 0, 1, 1], [0, 0, 1, 1], [5, 5, 6, 6]]),
                          scores=np.array([0.9, 0.8, -0.5])))
        cases.append(_nms("infinite_score", v, 5, 0.5, score_threshold=-1.0,
                          boxes=_NF_BOXES[:2], scores=np.array([_INF, _INF])))
        # Nothing kept before it: a lone NaN box is kept.
        cases.append(_nms("lone_nan_box", v, 5, 0.5, score_threshold=0.4,
                          boxes=_NF_BOXES[1:2], scores=np.array([0.8])))
    for v in (4, 5):
        for thr in (0.4, -1.0):
            cases.append(_nms(f"issue_boxes/score_{thr}/padded", v, 6, 0.5,
                              score_threshold=thr, pad=True, **nf))
    nb, ns = _non_finite_boxes()
    for v in (2, 3, 4, 5):
        for iou in (0.0, 0.5):
            for thr in (-1.0, 0.1):
                cases.append(_nms(f"many/iou_{iou}/score_{thr}", v, len(ns), iou,
                                  score_threshold=thr, boxes=nb, scores=ns))
    cases.append(_nms("many/padded", 5, len(ns) + 3, 0.3, score_threshold=-1.0, pad=True,
                      boxes=nb, scores=ns))
    # Soft suppression runs on the host: TensorFlow's own results.
    for thr in (0.4, -1.0):
        cases.append(_nms(f"issue_boxes/soft/score_{thr}", 5, 5, 0.5, score_threshold=thr,
                          sigma=0.5, host=True, **nf))
    results = kvu.check(cases)
    # The reproductions, as TensorFlow's CPU gives them.
    assert results["NonMaxSuppressionV3/issue_boxes/score_0.4"]["cpu"][1][0]["value"].tolist() \
        == [0, 3]
    assert results["NonMaxSuppressionV2/issue_boxes"]["cpu"][1][0]["value"].tolist() == [0, 3, 1]


def test_non_max_suppression_refusals(kvu):
    cases = [
        # The device's limit: the CPU returns an empty selection.
        _nms("max_output_0", 3, 0, 0.5,
             error=Raises("InvalidArgumentError",
                          "max_output must be greater than 0, current value: 0")),
        _nms("max_output_0_padded", 4, 0, 0.5, pad=True,
             error=Raises("InvalidArgumentError",
                          "max_output must be greater than 0, current value: 0")),
        _nms("max_output_-1", 2, -1, 0.5,
             error=Raises("InvalidArgumentError",
                          "max_output must be greater than 0, current value: -1"),
             cpu_error=Raises("InvalidArgumentError", "output size must be non-negative")),
    ]
    for iou in (-0.1, 1.5, np.nan):
        cases.append(_nms(f"iou_{iou}", 3, 4, iou,
                          error=Raises("InvalidArgumentError", "iou_threshold must be in [0,1]"),
                          cpu_error=Raises("InvalidArgumentError",
                                           "iou_threshold must be in [0, 1]")))
    shapes = [
        ("boxes_3_columns", _B[:, :3], _S,
         "boxes must have 4 columns (Dimension must be 4 but is 3)"),
        ("scores_too_many", _B[:5], _S[:6],
         "scores has incompatible shape (Dimensions must be equal, but are 5 and 6)"),
        ("scores_matrix", _B[:5], np.zeros([5, 2]),
         "scores must be 1-D[5,2] (Shape must be rank 1 but is rank 2)"),
        ("boxes_vector", _B[0], _S[:4],
         "boxes must be 2-D[4] (Shape must be rank 2 but is rank 1)"),
    ]
    for name, boxes, scores, message in shapes:
        cases.append(_nms(name, 3, 4, 0.5, boxes=boxes, scores=scores,
                          expect_error=Raises("InvalidArgumentError", message)))
    cases += [
        Case("NonMaxSuppressionV3/max_output_vector", "NonMaxSuppressionV3",
             {"boxes": t(_B), "scores": t(_S), "max_output_size": t([3, 3], "int32"),
              "iou_threshold": t(0.5), "score_threshold": t(0.0)},
             expect_error=Raises("InvalidArgumentError",
                                 "max_output_size must be 0-D, got shape [2] (Shape must be rank "
                                 "0 but is rank 1)")),
        Case("NonMaxSuppressionV3/score_threshold_vector", "NonMaxSuppressionV3",
             {"boxes": t(_B), "scores": t(_S), "max_output_size": t(3, "int32"),
              "iou_threshold": t(0.5), "score_threshold": t([0.0])},
             error=Raises("InvalidArgumentError", "score_threshold_tmp is not a scalar: [1]"),
             cpu_error=Raises("InvalidArgumentError", "score_threshold must be 0-D")),
    ]
    results = kvu.check(cases)
    # The CPU returns an empty selection where the device refuses.
    assert results["NonMaxSuppressionV3/max_output_0"]["cpu"][0] == "ok"


def _in_function(name, version, clustering, case_kw=None, boxes=_B, scores=_S, **attrs):
    # More room than boxes kept: the selection's length comes from the device.
    attrs = dict({"version": version, "max_output_size": _N + 2, "iou_threshold": 0.3,
                  "score_threshold": 0.2, "clustering": clustering}, **attrs)
    return Case(f"nms_in_function/V{version}/{name}/clustering_{clustering}", "nms_in_function",
                {"boxes": t(boxes), "scores": t(scores)}, attrs, **(case_kw or {}))


@pytest.mark.expects_cpu_fallback(
    reason="the soft rows: the device has no soft suppression, and in a cluster the fallback "
    "runs it on the host")
def test_non_max_suppression_in_function_equals_cpu(kvu):
    cases = []
    for clustering in (True, False):
        cases += [_in_function("unpadded", v, clustering) for v in (2, 3, 4, 5)]
        cases += [_in_function("padded", v, clustering, pad=True, max_output_size=_N + 2)
                  for v in (4, 5)]
        cases.append(_in_function("all_kept", 3, clustering, max_output_size=_N,
                                  iou_threshold=1.0, score_threshold=-np.inf))
        cases.append(_in_function("fewer_than_kept", 2, clustering, max_output_size=3))
        # The boxes' gradient flows through the gather of the kept boxes; the scores get none.
        cases += [_in_function("gradient", v, clustering, case_kw={"grad": ["boxes", "scores"]},
                               gathered_only=True) for v in (3, 5)]
        # NaN and infinite corners: the CPU's selection and order (the function halves the
        # scores: 0.45, 0.4, 0.35, 0.3).
        for v, thr in ((2, 0.0), (3, 0.2), (3, -1.0), (4, -1.0), (5, -1.0)):
            cases.append(_in_function(f"non_finite/score_{thr}", v, clustering,
                                      score_threshold=thr, iou_threshold=0.5,
                                      boxes=_NF_BOXES, scores=_NF_SCORES))
        cases.append(_in_function("non_finite/gradient", 3, clustering,
                                  {"grad": ["boxes", "scores"]}, gathered_only=True,
                                  score_threshold=-1.0, iou_threshold=0.5,
                                  boxes=_NF_BOXES, scores=_NF_SCORES))
    # Soft suppression runs on the host: a node on its own through the kernel's support check,
    # in a cluster through the fallback of the cluster the device refuses to build.
    cases += [_in_function("soft", 5, clustering, soft_nms_sigma=0.5)
              for clustering in (True, False)]
    kvu.check(cases)


def test_soft_suppression_in_a_cluster_is_refused_without_fallback():
    with KvuTester.fresh({"TF_CPU_RUNTIME_FALLBACK": "off"}) as tester:
        tester.check([_in_function(
            "soft", 5, True, soft_nms_sigma=0.5,
            case_kw={"error": Raises("UnimplementedError",
                                     "only 0 is supported as soft_nms_sigma, got 0.500000")})])


_REGISTRATIONS_CHILD = textwrap.dedent(
    """
    import json, sys
    import tensorflow as tf
    from google.protobuf import json_format
    from tensorflow.python.framework import kernels
    tf.load_library(sys.argv[1])

    def kvu_defs():
        return {op: [json_format.MessageToDict(k)
                     for k in kernels.get_registered_kernels_for_op(op).kernel
                     if k.device_type == "KVU"]
                for op in json.loads(sys.argv[2])}

    before = kvu_defs()
    tf.config.list_logical_devices()  # creates the device, which registers the queued kernels
    print(json.dumps({"before": before, "after": kvu_defs()}))
    """
)

_F = "DT_FLOAT"
_EXPECTED_KERNELS = {
    "NonMaxSuppressionV2": _table([([("T", (_F,)), ("T_threshold", (_F,))],
                                    ["max_output_size", "iou_threshold"])]),
    "NonMaxSuppressionV3": _table([([("T", (_F,)), ("T_threshold", (_F,))],
                                    ["max_output_size", "iou_threshold", "score_threshold"])]),
    "NonMaxSuppressionV4": _table([([("T", (_F,)), ("T_threshold", (_F,))],
                                    ["max_output_size", "iou_threshold", "score_threshold"])]),
    "NonMaxSuppressionV5": _table([([("T", (_F,))],
                                    ["max_output_size", "iou_threshold", "score_threshold",
                                     "soft_nms_sigma"])]),
    "CombinedNonMaxSuppression": _table([([], ["max_output_size_per_class", "max_total_size",
                                               "iou_threshold", "score_threshold"])]),
}


def test_registrations_wait_for_the_device_and_equal_their_table(plugin, tmp_path):
    done = run_python(_REGISTRATIONS_CHILD, plugin, json.dumps(sorted(_EXPECTED_KERNELS)),
                      cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    found = json.loads(done.stdout.strip().splitlines()[-1])
    assert found["before"] == {op: [] for op in _EXPECTED_KERNELS}
    for op, expected in sorted(_EXPECTED_KERNELS.items()):
        assert _defs(found["after"][op]) == expected, (op, found["after"][op])
