"""Orders of changing shapes that found faults the one-dimension-at-a-time sweeps miss
(dims_sweep.py says how a row runs; each row here gives its own sizes as `steps`): several None
dimensions growing together from 1 with equal sizes, a relaxed comparison at (6, 6), (7, 7),
(5, 3), VALID windows of 3 whose output is empty at a range's smallest sizes, a host
input_sizes that joins a range under a stride of 3, a CNN step's pool and spatial mean, nested
repeats, and the index count of UnravelIndex. A row fails on a wrong value, a rescue, and on any
failed range build or compilation, not only on a wrong value.

Then a Keras model of growing images that reads its weights at the end, and the CPU fallback's
host road: a cluster the device refuses, split and run partly on the host, for several shapes,
against the CPU."""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, one_worker_each, run_python, runtime_path
from dims_sweep import row_problems, run_sweep
from fused_graph_checks import CLUSTERING

_ROWS = r'''
# Equal sizes growing from 1, a step back, then on.
GROWING = [(1,), (2,), (3,), (5,), (4,), (8,)]


def tied(*lead, channels=2):
    """Inputs whose None dimensions all take the step's one size."""
    return lambda s, rng: [image(rng, *lead, *([s[0]] * (3 - len(lead))), channels)]


def conv_relu_mean(x):
    y = tf.nn.relu(tf.nn.conv2d(x, filters(3, 3, 2, 3), 1, "SAME"))
    return tf.reduce_mean(y, axis=[1, 2])


def spatial_reductions(x):
    return (tf.reduce_mean(x, axis=[1, 2]), tf.reduce_sum(x, axis=[1, 2]),
            tf.reduce_max(x, axis=[1, 2]), tf.math.reduce_std(x, axis=[1, 2]))


def relaxed_comparisons(x, y):
    # TF2's == and != of tensors whose shapes may not broadcast: a scalar False / True then.
    return tf.cast(x == y, I32), tf.cast(x != y, I32)


def valid_windows(x):
    return (tf.nn.conv2d(x, filters(3, 3, 2, 3), 1, "VALID"), tf.nn.max_pool2d(x, 3, 1, "VALID"),
            tf.nn.avg_pool2d(x, 3, 1, "VALID"))


def backprop_input_stride3(dy, input_sizes):
    return raw.Conv2DBackpropInput(input_sizes=input_sizes, filter=filters(3, 3, 2, 3),
                                   out_backprop=dy, strides=[1, 3, 3, 1], padding="SAME")


def sizes_for(s, rng):
    return [image(rng, 1, 3, 3, 3), np.array([1, s[0], s[0], 2], np.int32)]


def pool_then_mean(x):
    return tf.reduce_mean(tf.nn.max_pool2d(x, 2, 2, "SAME"), axis=[1, 2])


def nested_repeat(x):
    return tf.repeat(tf.repeat(x, 2, axis=1), 2, axis=2)


def unravel(indices):
    return tf.unravel_index(indices, [4, 5])


def xent_broadcast_labels(labels, logits):
    return tf.nn.softmax_cross_entropy_with_logits(labels, logits)


def tile_of_stepped_slice(x):
    return tf.tile(x[:, ::2], [1, 2]) * 2.0


def unsigned_comparisons(x, y):
    return (tf.cast(x > y, I32), tf.cast(x >= y, I32), tf.cast(x < y, I32),
            tf.cast(x <= y, I32))


def uints(s, rng):
    return [rng.integers(0, 4, s[0]).astype(np.uint32), rng.integers(0, 4, s[0]).astype(np.uint32)]


def scatter(indices, updates):
    return tf.scatter_nd(indices, updates, [10])


ROWS = {
    "conv_relu_mean_growing": Row(taped(conv_relu_mean), [spec(None, None, None, 2)],
                                  tied(), steps=GROWING,
                                  kinds=("spatial_convolution", "dedx")),
    "spatial_reductions_growing": Row(taped(spatial_reductions), [spec(None, None, None, 2)],
                                      tied(), steps=GROWING),
    # Two adjacent axes changing apart, then back below the range's largest size.
    "spatial_reductions_apart": Row(taped(spatial_reductions), [spec(None, None, None, 2)],
                                    lambda s, rng: [image(rng, s[0], s[1], s[2], 2)],
                                    steps=[(1, 4, 4), (2, 7, 5), (3, 14, 10), (2, 6, 7)]),
    "relaxed_comparisons": Row(relaxed_comparisons, [spec(None, dtype=I32), spec(None, dtype=I32)],
                               lambda s, rng: [rng.integers(0, 3, s[0]).astype(np.int32),
                                               rng.integers(0, 3, s[1]).astype(np.int32)],
                               steps=[(6, 6), (7, 7), (5, 3)]),
    # From 3, the smallest size whose VALID output has elements.
    "valid_windows_3_stride1": Row(taped(valid_windows), [spec(1, None, None, 2)], tied(1),
                                   steps=[(3,), (4,), (5,), (6,), (7,), (9,), (4,)],
                                   kinds=("spatial_convolution", "maxpool_2d_fwd",
                                          "avg_pool_2d_fwd", "dedx")),
    # input_sizes 7 to 9 from one out_backprop of 3 x 3: SAME pads that differ per size.
    "conv2d_backprop_input_stride3": Row(backprop_input_stride3,
                                         [spec(1, 3, 3, 3), spec(4, dtype=I32)], sizes_for,
                                         steps=[(7,), (9,), (8,), (7,), (9,)], kinds=("dedx",)),
    "pool_then_mean_growing": Row(taped(pool_then_mean), [spec(2, None, None, 2)], tied(2),
                                  steps=GROWING + [(7,), (6,), (9,)],
                                  kinds=("maxpool_2d_fwd", "maxpool_2d_bwd")),
    "nested_repeat_static": Row(taped(nested_repeat), [spec(1, 3, 5, 2)],
                                lambda s, rng: [image(rng, 1, 3, 5, 2)], steps=[()]),
    "nested_repeat": Row(taped(nested_repeat), [spec(None, None, None, 2)],
                         lambda s, rng: [image(rng, *s, 2)],
                         steps=[(3, 6, 6), (3, 5, 5), (3, 7, 4), (2, 6, 6), (1, 3, 3)]),
    "unravel_index": Row(unravel, [spec(None, dtype=I32)],
                         lambda s, rng: [rng.integers(0, 20, s[0]).astype(np.int32)],
                         steps=[(3,), (4,), (7,), (1,), (5,)]),
    "xent_broadcast_labels": Row(taped(xent_broadcast_labels, 1), [spec(1, 4), spec(None, 4)],
                                 lambda s, rng: [np.full((1, 4), 0.25, np.float32),
                                                 uniform(rng, (s[0], 4))],
                                 steps=[(3,), (5,), (4,), (7,)]),
    "tile_of_stepped_slice": Row(tile_of_stepped_slice, [spec(None, None)],
                                 lambda s, rng: [uniform(rng, s)], steps=[(2, 10), (3, 3)]),
    "unsigned_comparisons": Row(unsigned_comparisons,
                                [spec(None, dtype=tf.uint32), spec(None, dtype=tf.uint32)], uints,
                                steps=[(5,), (6,), (7,), (9,), (5,)]),
    "scatter_nd": Row(scatter, [spec(None, 1, dtype=I32), spec(None)],
                      lambda s, rng: [rng.integers(0, 10, (s[0], 1)).astype(np.int32),
                                      uniform(rng, (s[0],))],
                      steps=[(3,), (4,), (6,), (2,), (5,)]),
}
'''

_NAMES = ["conv_relu_mean_growing", "spatial_reductions_growing", "spatial_reductions_apart",
          "relaxed_comparisons", "valid_windows_3_stride1", "conv2d_backprop_input_stride3",
          "pool_then_mean_growing", "nested_repeat_static", "nested_repeat", "unravel_index",
          "xent_broadcast_labels", "tile_of_stepped_slice", "unsigned_comparisons", "scatter_nd"]


@pytest.fixture(scope="module", params=one_worker_each("dims_sweep_orders", ["on", "off"]))
def sweep(request, plugin, tmp_path_factory):
    return run_sweep(_ROWS, plugin, request.param, tmp_path_factory.mktemp("sweep"))


@pytest.mark.parametrize("row", _NAMES)
def test_each_order_runs_on_the_device_and_equals_cpu(sweep, row):
    assert row_problems(sweep[row]) == []


# Rows whose kernels follow what changes: in a cluster a range recipe serves several sizes, so
# the calls compile fewer recipes than they have sizes (UnravelIndex compiled every index
# count; the VALID windows and the pooled mean compiled each size after failed range builds).
# Without clustering every op compiles each shape.
_IN_RANGES = ["unravel_index", "valid_windows_3_stride1", "pool_then_mean_growing"]


@pytest.mark.parametrize("row", _IN_RANGES)
def test_a_range_recipe_serves_several_sizes(sweep, row, request):
    if request.node.callspec.params["sweep"] != "on":
        return
    calls = sweep[row]["calls"]
    sizes = {tuple(c["sizes"]) for c in calls}
    compiles = sum(c.get("compiles", 0) for c in calls)
    assert 0 < compiles < len(sizes), calls


# ---- a Keras model of growing images --------------------------------------------------------
_KERAS = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, os, re, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    FAILED_COMPILE = re.compile(r" api crvGraphCompile -> (?!0 )")

    def model_on(device):
        # The model's and the optimizer's int64 counters on the CPU, the layers' weights on
        # `device`, from the same fixed values on both devices.
        with tf.device("/device:CPU:0"):
            model = tf.keras.Sequential()
        with tf.device(device):
            model.add(tf.keras.Input((None, None, 2)))
            model.add(tf.keras.layers.Conv2D(3, 3, padding="same", activation="relu"))
            model.add(tf.keras.layers.GlobalAveragePooling2D())
            model.add(tf.keras.layers.Dense(2))
            init = np.random.RandomState(11)
            model.set_weights([init.uniform(-0.5, 0.5, size=w.shape).astype(np.float32)
                               for w in model.get_weights()])
        with tf.device("/device:CPU:0"):
            optimizer = tf.keras.optimizers.SGD(0.1)
            optimizer.iterations  # made here, on the CPU

        @tf.function(input_signature=[tf.TensorSpec([None, None, None, 2]),
                                      tf.TensorSpec([None, 2])])
        def step(x, y):
            with tf.GradientTape() as tape:
                loss = tf.reduce_mean(tf.square(model(x, training=True) - y))
            grads = tape.gradient(loss, model.trainable_variables)
            optimizer.apply_gradients(zip(grads, model.trainable_variables))
            return loss
        return model, step

    rng = np.random.default_rng(3)
    sizes = [1, 1, 2, 3, 5]
    batches = [(rng.uniform(-1, 1, (2, n, n, 2)).astype(np.float32),
                rng.uniform(-1, 1, (2, 2)).astype(np.float32)) for n in sizes]
    out = {}
    for name, device in (("kvu", "/device:KVU:0"), ("cpu", "/device:CPU:0")):
        model, step = model_on(device)
        losses, errors = [], []
        before = device_counters(sys.argv[2]).launches
        for x, y in batches:
            try:
                with tf.device(device):
                    losses.append(float(step(tf.constant(x), tf.constant(y))))
            except Exception as e:  # noqa: BLE001 (reported, and the test fails on it)
                errors.append(type(e).__name__ + ": " + str(e)[:600])
        try:
            weights = [w.tolist() for w in model.get_weights()]
        except Exception as e:  # noqa: BLE001
            weights, errors = None, errors + ["get_weights: " + str(e)[:600]]
        out[name] = {"losses": losses, "errors": errors, "weights": weights,
                     "launches": device_counters(sys.argv[2]).launches - before,
                     "devices": sorted({v.device for v in model.trainable_variables})}
    with open(os.environ["KVUSIM_TRACE"]) as trace:
        out["failed_compiles"] = len(FAILED_COMPILE.findall(trace.read()))
    print(json.dumps(out))
    '''
)

_TELLS = ("Delegating cluster to CPU", "Computation on KVU failed", "[kvusim] W",
          "Unable to compile", "update_dynamic_shape_tensor failure", "holds no result")


@pytest.mark.parametrize("clustering", one_worker_each("dims_sweep_orders", ["on", "off"]))
def test_keras_global_average_pooling_over_growing_images_equals_cpu(plugin, tmp_path,
                                                                      clustering):
    env = dict(CLUSTERING[0 if clustering == "on" else 1], TF_CPU_RUNTIME_FALLBACK="off",
               TF_CPP_MIN_LOG_LEVEL="0", KVUSIM_TRACE=str(tmp_path / "trace.txt"),
               TF_KVU_FALLBACK_LOG=str(tmp_path / "fallback.log"))
    done = run_python(_KERAS, plugin, runtime_path(), env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    kvu, cpu = out["kvu"], out["cpu"]
    assert kvu["errors"] == [] and cpu["errors"] == [], (kvu["errors"], cpu["errors"])
    assert kvu["devices"] == ["/job:localhost/replica:0/task:0/device:KVU:0"], kvu["devices"]
    assert kvu["launches"] >= len(kvu["losses"]) and cpu["launches"] == 0, (kvu, cpu)
    np.testing.assert_allclose(kvu["losses"], cpu["losses"], rtol=1e-4, atol=1e-5)
    # The weights read back at the end: every step's update, as the CPU made it.
    for got, want in zip(kvu["weights"], cpu["weights"]):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
    assert out["failed_compiles"] == 0
    assert not (tmp_path / "fallback.log").exists() or \
        (tmp_path / "fallback.log").read_text() == ""
    told = [line for line in done.stderr.splitlines() if any(t in line for t in _TELLS)]
    assert told == []


# ---- the CPU fallback's host road -------------------------------------------------------------
# The gradient of nested repeats with the high-rank placement switched off: its rank-10 Reshape
# then stays in the cluster, which the device refuses, and the fallback splits it, runs parts on
# the device and the refused part on the host. The gradient's Shape feeds Tile's multiples in
# another part: the values cross as the cluster's kernels hand them out (in host memory), at
# every shape, on the device's range recipes and on the host alike.
_HOST_ROAD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)

    def f(x):
        with tf.GradientTape() as tape:
            tape.watch(x)
            y = tf.repeat(tf.repeat(x, 2, axis=1), 2, axis=2)
            loss = tf.reduce_sum(tf.sin(y))
        return y * 3.0, tape.gradient(loss, x)

    kvu_f = tf.function(f, input_signature=[tf.TensorSpec([None, None, None, 2])])
    cpu_f = tf.function(f, input_signature=[tf.TensorSpec([None, None, None, 2])])
    rng = np.random.default_rng(5)
    calls = []
    for shape in [(3, 6, 6, 2), (3, 5, 5, 2), (3, 7, 4, 2), (2, 6, 6, 2), (3, 6, 6, 2),
                  (1, 3, 3, 2)]:
        x = rng.uniform(-1, 1, shape).astype(np.float32)
        call = {"shape": list(shape)}
        try:
            with tf.device("/device:KVU:0"):
                got = [t.numpy() for t in kvu_f(tf.constant(x))]
            with tf.device("/device:CPU:0"):
                want = [t.numpy() for t in cpu_f(tf.constant(x))]
            call["differences"] = [float(np.max(np.abs(g - w), initial=0))
                                   if g.shape == w.shape else -1.0 for g, w in zip(got, want)]
        except Exception as e:  # noqa: BLE001 (reported, and the test fails on it)
            call["error"] = type(e).__name__ + ": " + str(e)[:800]
        calls.append(call)
    print(json.dumps({"calls": calls, "launches": device_counters(sys.argv[2]).launches}))
    '''
)


@pytest.mark.expects_cpu_fallback(reason="a rank-10 Reshape left on the device is refused: the "
                                         "host road under test rescues it in the child")
def test_the_host_road_of_a_refused_cluster_equals_cpu_for_several_shapes(plugin, tmp_path):
    log = tmp_path / "fallback.log"
    env = dict(CLUSTERING[0], TF_CPP_MIN_LOG_LEVEL="0", TF_KVU_FALLBACK_LOG=str(log),
               TF_ENABLE_GRAPH_TIME_HIGH_RANK_REWRITES="false", TF_CPU_RUNTIME_FALLBACK="allow")
    done = run_python(_HOST_ROAD, plugin, runtime_path(), env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for call in out["calls"]:
        assert "error" not in call, call
        assert all(0 <= d < 1e-4 for d in call["differences"]), call
    # The device ran its parts; the record names what the host took over, and why.
    assert out["launches"] > 0
    assert "Unsupported tensor shape([1,3,1,12,1,6,2,1,1,2])" in log.read_text()
    failed = [line for line in done.stderr.splitlines()
              if "Computation on CPU failed" in line or "Computation on NESTED failed" in line]
    assert failed == []


# ---- a gradient's host sizes in a range build -------------------------------------------------
# A stride-3 Conv2DBackpropInput over changing input_sizes: the range build takes the ends of the
# host sizes apart from the gradient's, where the two disagree; the range is refused once, as a
# marked range refusal, and no build fails on the gradient's size.
_BACKPROP_SIZES = textwrap.dedent(
    r'''
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(0)
    filt = rng.standard_normal((3, 3, 2, 3)).astype(np.float32)
    dy = rng.standard_normal((1, 3, 3, 3)).astype(np.float32)

    @tf.function(input_signature=[tf.TensorSpec([1, 3, 3, 3], tf.float32),
                                  tf.TensorSpec([4], tf.int32)])
    def f(dy, sizes):
        return tf.raw_ops.Conv2DBackpropInput(input_sizes=sizes, filter=filt, out_backprop=dy,
                                              strides=[1, 3, 3, 1], padding="SAME")

    calls = []
    for n in json.loads(sys.argv[3]):
        sizes = np.array([1, n, n, 2], np.int32)
        with tf.device("/device:KVU:0"):
            got = f(dy, sizes)
        with tf.device("/device:CPU:0"):
            want = f(dy, sizes)
        calls.append({"n": n, "device": got.device, "shape": list(got.shape),
                      "error": float(np.abs(got.numpy() - want.numpy()).max())})
    print(json.dumps(calls))
    '''
)


def test_a_gradients_host_sizes_refuse_their_range_once_and_fail_no_build(plugin, tmp_path):
    sizes = [7, 9, 8, 7, 9]
    done = run_python(_BACKPROP_SIZES, plugin, runtime_path(), json.dumps(sizes), cwd=tmp_path,
                      timeout=300, env={"TF_CPU_RUNTIME_FALLBACK": "off",
                                        "TF_CPP_MIN_LOG_LEVEL": "0",
                                        "TF_CPP_VMODULE": "dynamic_cluster_compiler=3"})
    assert done.returncode == 0, done.stderr[-4000:]
    calls = json.loads(done.stdout.strip().splitlines()[-1])
    assert [c["n"] for c in calls] == sizes
    for call in calls:
        assert call["device"].endswith("/device:KVU:0"), call
        assert call["shape"] == [1, call["n"], call["n"], 2], call
        assert call["error"] <= 1e-5, call
    failed = [line.split("with message: ", 1)[-1] for line in done.stderr.splitlines()
              if "Compilation failed for" in line]
    assert failed, "a range build was to be tried"
    assert all(m.startswith("UNIMPLEMENTED") and "does not follow" in m for m in failed), failed
