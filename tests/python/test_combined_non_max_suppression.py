"""CombinedNonMaxSuppression on KVU against the CPU: boxes per class (q = C) and shared by the
classes (q = 1), padding per class both ways, clipping both ways with boxes beyond [0, 1],
bfloat16 inputs, images with fewer detections than max_total_size, empty batches, the
refusals, and the op in tf.function with clustering on and off, over a None batch too."""
import json
import textwrap

import numpy as np
import pytest

from conftest import SIZE_SWEEP_PRELUDE, run_python, runtime_path
from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_N, _B, _C = 2, 12, 3


def _inputs(q, seed=5):
    """Overlapping boxes, some reaching beyond [0, 1], some given with swapped corners; scores
    distinct within each image, a third of them below 0.3."""
    rng = np.random.RandomState(seed)
    centers = rng.uniform(0.0, 1.0, size=(_N, _B, q, 2))
    half = rng.uniform(0.1, 0.35, size=(_N, _B, q, 2))
    boxes = np.concatenate([centers - half, centers + half], axis=-1)
    boxes[:, ::4] = boxes[:, ::4][..., [2, 3, 0, 1]]
    scores = np.stack([rng.permutation(_B * _C) for _ in range(_N)]).reshape(_N, _B, _C)
    return boxes, scores / (_B * _C) + 0.005


_BOXES = {q: _inputs(q)[0] for q in (1, _C)}
_SCORES = _inputs(_C)[1]


def _combined(name, q=_C, per_class=3, total=5, iou=0.4, score_threshold=0.3, pad=False,
              clip=True, dtype="float32", boxes=None, scores=None, **kw):
    boxes = _BOXES[q] if boxes is None else boxes
    scores = _SCORES if scores is None else scores
    inputs = {"boxes": t(boxes, dtype), "scores": t(scores, dtype),
              "max_output_size_per_class": t(per_class, "int32"),
              "max_total_size": t(total, "int32"), "iou_threshold": t(iou),
              "score_threshold": t(score_threshold)}
    attrs = {"pad_per_class": pad, "clip_boxes": clip}
    if dtype == "bfloat16":
        kw.setdefault("oracle", ("bfloat16", "float32"))
    return Case(f"CombinedNonMaxSuppression/{name}", "CombinedNonMaxSuppression", inputs, attrs,
                **kw)


def test_combined_non_max_suppression_equals_cpu(kvu):
    cases = []
    for q in (_C, 1):
        for pad in (False, True):
            for clip in (True, False):
                cases.append(_combined(f"q{q}/pad_{pad}/clip_{clip}", q=q, pad=pad, clip=clip))
        cases += [
            # Fewer detections than max_total_size: boxes, scores and classes past the count
            # are zeros.
            _combined(f"q{q}/fewer_than_total", q=q, per_class=2, total=30),
            _combined(f"q{q}/fewer_than_total_padded", q=q, per_class=2, total=30, pad=True),
            _combined(f"q{q}/nothing_passes", q=q, score_threshold=2.0),
            _combined(f"q{q}/iou_0", q=q, iou=0.0, total=20),
            _combined(f"q{q}/iou_1_all_kept", q=q, iou=1.0, score_threshold=-np.inf,
                      per_class=_B, total=_B * _C),
            _combined(f"q{q}/bfloat16", q=q, dtype="bfloat16", total=8),
            _combined(f"q{q}/bfloat16_fewer_than_total", q=q, dtype="bfloat16", per_class=2,
                      total=30, clip=False),
        ]
    nan_scores = np.where(np.arange(_B)[None, :, None] % 4 == 1, np.nan, _SCORES)
    cases += [
        # A NaN score passes no threshold: its box is never detected.
        _combined("nan_scores", scores=nan_scores, total=20),
        _combined("one_class", boxes=_BOXES[1], scores=_SCORES[..., :1], total=6),
        _combined("no_boxes", boxes=np.zeros([_N, 0, _C, 4]), scores=np.zeros([_N, 0, _C])),
        _combined("no_images", boxes=np.zeros([0, _B, _C, 4]), scores=np.zeros([0, _B, _C]),
                  launches=False),
    ]
    kvu.check(cases)


def test_combined_non_max_suppression_refusals(kvu):
    limit = "max_output must be greater than 0, current value: "
    cases = [
        _combined("per_class_0", per_class=0, error=Raises("InvalidArgumentError", limit + "0"),
                  cpu_error=Raises("InvalidArgumentError", "max_size_per_class must be positive")),
        _combined("total_-2", total=-2, error=Raises("InvalidArgumentError", limit + "-2"),
                  cpu_error=Raises("InvalidArgumentError", "max_total_size must be > 0")),
        _combined("q_2_of_3", boxes=_BOXES[_C][:, :, :2],
                  expect_error=Raises("InvalidArgumentError",
                                      "third dimension of boxes must be either 1 or num classes")),
        _combined("boxes_3_columns", boxes=_BOXES[_C][..., :3],
                  expect_error=Raises("InvalidArgumentError", "boxes must have 4 columns")),
        _combined("scores_more_boxes", scores=np.zeros([_N, _B + 1, _C]),
                  error=Raises("InvalidArgumentError",
                               "scores and boxes must have equal number of boxes, current "
                               "shape:[2,13,3]"),
                  cpu_error=Raises("InvalidArgumentError", "scores has incompatible shape")),
        _combined("total_vector", total=[5],
                  error=Raises("InvalidArgumentError",
                               "max_total_size must be 0-D, got shape [1]"),
                  cpu_error=Raises("InvalidArgumentError", "max_total_size must be 0-D")),
    ]
    for iou in (-0.1, 1.5, np.nan):
        cases.append(_combined(f"iou_{iou}", iou=iou,
                               error=Raises("InvalidArgumentError",
                                            "iou_threshold must be in [0,1], current value: "),
                               cpu_error=Raises("InvalidArgumentError",
                                                "iou_threshold must be in [0, 1]")))
    kvu.check(cases)


def test_combined_non_max_suppression_in_function_equals_cpu(kvu):
    cases = []
    for clustering in (True, False):
        for q, pad, clip in ((_C, False, True), (1, True, False)):
            cases.append(Case(
                f"combined_nms_in_function/q{q}/pad_{pad}/clip_{clip}/clustering_{clustering}",
                "combined_nms_in_function", {"boxes": t(_BOXES[q]), "scores": t(_SCORES)},
                {"max_output_size_per_class": 2, "max_total_size": 8, "iou_threshold": 0.4,
                 "score_threshold": 0.2, "pad_per_class": pad, "clip_boxes": clip,
                 "clustering": clustering}))
    kvu.check(cases)


_SWEEP = SIZE_SWEEP_PRELUDE + textwrap.dedent(
    """
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    trace = os.environ["KVUSIM_TRACE"]
    sizes = [int(s) for s in sys.argv[3].split(",")]

    def boxes_of(rng, shape):
        centers = rng.uniform(0.0, 1.0, size=shape + (2,))
        half = rng.uniform(0.05, 0.3, size=shape + (2,))
        return np.concatenate([centers - half, centers + half], axis=-1).astype(np.float32)

    def combined(x):
        boxes, scores = x[..., :4], x[..., 4]
        out = tf.image.combined_non_max_suppression(
            boxes[:, :, None, :] * 1.0, tf.stack([scores, 1.0 - scores, scores * scores], -1),
            max_output_size_per_class=3, max_total_size=7, iou_threshold=0.4,
            score_threshold=0.2)
        return out[0] * 2.0, out[1], out[2], out[3] + 1

    def combined_input(n):
        rng = np.random.RandomState(n)
        return np.concatenate([boxes_of(rng, (n, 9)), rng.permutation(n * 9).reshape(n, 9, 1)
                               .astype(np.float32) / (n * 9)], axis=-1)

    def single(x):
        selected = tf.raw_ops.NonMaxSuppressionV3(
            boxes=x[:, :4], scores=x[:, 4] * 0.5, max_output_size=10, iou_threshold=0.3,
            score_threshold=0.05)
        return selected * 2 + 1, tf.gather(x[:, :4], selected) * 2.0

    def single_input(n):
        rng = np.random.RandomState(n)
        return np.concatenate([boxes_of(rng, (n,)), rng.permutation(n).reshape(n, 1)
                               .astype(np.float32) / n], axis=-1)

    out = {}
    for name, make, shape, input_of_size in (("combined", combined, [None, 9, 5], combined_input),
                                             ("single", single, [None, 5], single_input)):
        f = tf.function(make, input_signature=[tf.TensorSpec(shape, tf.float32)])
        out[name] = sweep_sizes(f, input_of_size, sizes, sys.argv[2], trace)
    print(json.dumps(out))
    """
)
_SIZES = [3, 1, 6, 12, 2, 20]
_EXECUTED = {"combined": "nms_stage1_tf_fwd_f32", "single": "nms_tf_fwd_f32"}


@pytest.mark.parametrize("clustering", ["on", "off"])
def test_suppression_over_a_none_batch_equals_cpu(plugin, tmp_path, clustering):
    env = {"KVUSIM_TRACE": str(tmp_path / "trace.txt")}
    if clustering == "off":
        env["TF_DISABLE_VORUDE"] = "1"
    out = run_python(_SWEEP, plugin, runtime_path(), ",".join(map(str, _SIZES)), env=env,
                     cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    failures = []
    for name, result in results.items():
        assert sorted({c["n"] for c in result["calls"]}) == sorted(set(_SIZES)), name
        for call in result["calls"]:
            if not (call["shape"] == call["want_shape"] and 0 <= call["error"] < 1e-6
                    and call["device"].endswith("device:KVU:0")):
                failures.append((name, call))
        if " api node " + _EXECUTED[name] + " '" not in result["trace"]:
            failures.append((name, "not executed: " + _EXECUTED[name]))
    assert not failures, failures
