"""A detection pipeline inside one tf.function on "/device:KVU:0": resize the images, select boxes
with non-max suppression, crop and resize the kept boxes, then run combined non-max suppression
over per-class scores computed from the crops; against the same function on the CPU, with
clustering on and off.

The child runs with soft placement and the placer's CPU fallback off; the stand-in's trace shows
which of its kernels ran, so a stage the device silently left to the host fails the row.
"""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, plugin_path, run_python, runtime_path

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, os, re, sys
    import numpy as np
    import tensorflow as tf

    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    RUNTIME, TRACE = sys.argv[2], os.environ["KVUSIM_TRACE"]
    NODE_RUN = re.compile(r" api node (\\S+) '([^']*)' of recipe ")

    def kernels_run(start):
        with open(TRACE, errors="replace") as f:
            f.seek(start)
            return sorted({m.group(1) for m in NODE_RUN.finditer(f.read())})

    def pipeline(images, boxes, scores, class_weights):
        resized = tf.image.resize(images, [24, 20], "bilinear")
        keep = tf.image.non_max_suppression(boxes, scores, max_output_size=6,
                                            iou_threshold=0.5, score_threshold=0.1)
        kept_boxes = tf.gather(boxes, keep)
        box_images = tf.zeros_like(keep)  # every kept box crops image 0
        crops = tf.image.crop_and_resize(resized, kept_boxes, box_images, [5, 5])
        # Per-class scores of each kept box from its crop's mean colour.
        features = tf.reduce_mean(crops, axis=[1, 2])
        class_scores = tf.sigmoid(tf.matmul(features, class_weights))
        combined = tf.image.combined_non_max_suppression(
            kept_boxes[tf.newaxis, :, tf.newaxis, :], class_scores[tf.newaxis],
            max_output_size_per_class=3, max_total_size=5, iou_threshold=0.4,
            score_threshold=0.2, clip_boxes=True)
        return [resized, keep, crops, combined.nmsed_boxes, combined.nmsed_scores,
                combined.nmsed_classes, combined.valid_detections]

    rng = np.random.RandomState(3)
    images = rng.uniform(0, 1, [2, 12, 10, 3]).astype(np.float32)
    corners = rng.uniform(0, 0.6, [16, 2])
    sizes = rng.uniform(0.2, 0.6, [16, 2])
    boxes = np.concatenate([corners, corners + sizes], axis=1).astype(np.float32)  # some past 1
    scores = rng.uniform(0, 1, [16]).astype(np.float32)
    class_weights = rng.uniform(-2, 2, [3, 4]).astype(np.float32)
    args = [tf.constant(a) for a in (images, boxes, scores, class_weights)]
    with tf.device("/device:CPU:0"):
        want = [t.numpy() for t in tf.function(pipeline)(*args)]

    result = {}
    for mode in ("clustered", "unclustered"):
        @tf.function
        def on_kvu(*a):
            with tf.device("/device:KVU:0"):
                return pipeline(*a)

        if mode == "unclustered":
            os.environ["TF_DISABLE_VORUDE"] = "1"
        start = os.path.getsize(TRACE) if os.path.exists(TRACE) else 0
        before = device_counters(RUNTIME).launches
        try:
            got = on_kvu(*args)
        finally:
            os.environ.pop("TF_DISABLE_VORUDE", None)
        result[mode] = {
            "devices": [t.device for t in got],
            "got": [t.numpy().tolist() for t in got],
            "want": [w.tolist() for w in want],
            "launches": device_counters(RUNTIME).launches - before,
            "kernels": kernels_run(start)}
    print("RESULT " + json.dumps(result))
    """
)

_OUTPUTS = ["resized", "keep", "crops", "boxes", "scores", "classes", "valid"]


@pytest.fixture(scope="module")
def pipeline(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("detection")
    proc = run_python(_CHILD, plugin_path(), runtime_path(),
                      env={"KVUSIM_TRACE": str(tmp / "trace.log"), "TF_PLACER_FALLBACK": "0"},
                      cwd=tmp, timeout=900)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert proc.returncode == 0 and lines, proc.stderr[-4000:]
    return json.loads(lines[-1][len("RESULT "):])


@pytest.mark.parametrize("mode", ["clustered", "unclustered"])
def test_detection_pipeline_in_function_equals_cpu(pipeline, mode):
    row = pipeline[mode]
    for name, device, got, want in zip(_OUTPUTS, row["devices"], row["got"], row["want"]):
        assert "KVU" in device, (name, device)
        got, want = np.asarray(got), np.asarray(want)
        assert got.shape == want.shape, (name, got.shape, want.shape)
        if want.dtype.kind == "f":
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6, err_msg=name)
        else:
            np.testing.assert_array_equal(got, want, err_msg=name)
    # The selections kept boxes and found detections: the comparison above compared something.
    assert 0 < len(row["want"][1]) <= 6
    assert 0 < row["want"][6][0] <= 5
    assert row["launches"] > 0
    want = {"resize_fwd_f32", "nms_tf_fwd_f32", "crop_and_resize_fwd_f32",
            "nms_stage1_tf_fwd_f32"}
    assert want <= set(row["kernels"]), sorted(want - set(row["kernels"]))
