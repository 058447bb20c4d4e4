"""Kernels whose range recipes (one recipe for a range of shapes) once kept a size of their build,
called in the orders that showed it: each call equals TensorFlow's CPU inside tf.function, ran
on the device, and cost no failed compilation, no refused launch, no failed range build and no
rescue by the CPU.

- reductions over two adjacent changing axes (mean, sum, max, all, logsumexp, std, moments,
  norm, l2_normalize over [1, 2] of [None, None, None, 2], [0, 1] and [1, 2] of rank 3), with
  their gradients: a range build reduces such a run axis by axis, since the product of some of
  the changing sizes has no linear rule that holds between the range's ends;
- BiasAddGrad (NHWC and NCHW) over [None, None, None, None], the channels changing too: its
  fold of every other dimension into one had no such rule either, and its nodes depended on
  which sizes were 1; a range build sums over each dimension in turn;
- softmax cross entropy with [1, C] and [B, 1] labels against [B, C] logits (a training step
  too) and KaveroDropoutGrad with a [1, C] gradient: the one-input broadcast kept the build's
  shape; it now takes a shape input patched with the call's shape;
- tf.tile(x[:, ::2], [1, 2]) * 2: the tiled width took the rule of the batch, whose range it
  matched in both builds;
- uint32 Greater/Less/LessEqual: the sign-flipping constant had the build's shape,
  so every launch inside a range was refused;
- ScatterNd: its refusal of a range build was a plain failure, so the policy search ran again
  at every shape ("Unable to compile dynamic cluster");
- assign then assign_add of a [None, 3] variable at 0 rows: the add took an absent input;
- a Keras Conv2D + GlobalAveragePooling2D + Dense trained over [n, n, n, 2] images of growing
  n, its weights read at the end, against a CPU twin.

Every row runs with auto-clustering on and off and with the CPU runtime fallback allowed (the
fallback log must stay empty) and off (a failed launch would raise).
"""
import json
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, one_worker_each, run_python, runtime_path
from dims_sweep import row_problems
from fused_graph_checks import CLUSTERING

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    from row_watch import size_of, trace_failures, watch_row
    library = tf.load_op_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    TRACE, FALLBACK_LOG = os.environ["KVUSIM_TRACE"], os.environ["TF_KVU_FALLBACK_LOG"]
    # Log lines that show a failed range build, a refused or failed launch, or a rescue.
    TELLS = ("update_dynamic_shape_tensor failure", "Unable to compile dynamic cluster",
             "Computation on KVU failed", "Delegating cluster to CPU", "[kvusim] W",
             "falling back to CPU", "Falling back to CPU")
    rng = np.random.default_rng(78)


    def normal(*shape):
        return rng.standard_normal(shape).astype(np.float32)


    def taped(forward, *watched):
        """forward's outputs, then the gradients of a weighted loss over its float outputs with
        respect to the arguments at `watched` (every float argument when none is named)."""
        def f(*args):
            with tf.GradientTape() as tape:
                xs = [args[i] for i in watched] if watched else [
                    a for a in args if a.dtype.is_floating]
                tape.watch(xs)
                outs = tf.nest.flatten(forward(*args))
                loss = tf.add_n([tf.reduce_sum(tf.sin(o * (1.0 + 0.25 * k)))
                                 for k, o in enumerate(outs) if o.dtype.is_floating])
            return outs + tape.gradient(loss, xs)
        return f


    def sizes_of_rank4():
        # The issue's order, each None dimension in turn (growing from 1, 0, shrinking and
        # back), then all three equal and growing from 1.
        shapes = [(1, 4, 4), (2, 7, 5), (3, 14, 10), (2, 6, 7)]
        for k in range(3):
            for v in (1, 4, 9, 0, 5, 3):
                s = [3, 5, 6]
                s[k] = v
                shapes.append(tuple(s))
        shapes += [(n, n, n) for n in (1, 2, 3, 5, 3, 1, 4)]
        return [s + (2,) for s in shapes]


    def cube_sizes():
        return [(n, n, n) for n in (1, 2, 3, 5, 3, 1, 0, 4)] + [(2, 5, 3), (4, 4, 4)]


    def every_size_changing():
        # Channels too, then all four equal and growing from 1, an empty batch, and apart.
        return [(1, 4, 4, 2), (2, 7, 5, 3), (3, 14, 10, 4), (2, 6, 7, 3), (1, 1, 1, 1),
                (2, 2, 2, 2), (3, 3, 3, 3), (5, 5, 5, 5), (3, 3, 3, 3), (0, 2, 2, 2), (2, 3, 4, 5)]


    def bias_add_grads(dy):
        return (tf.raw_ops.BiasAddGrad(out_backprop=dy),
                tf.raw_ops.BiasAddGrad(out_backprop=dy, data_format="NCHW"))


    def reductions_plain(x):
        return (tf.reduce_mean(x, [1, 2]), tf.reduce_sum(x, [1, 2], keepdims=True),
                tf.reduce_max(x, [1, 2]), tf.cast(tf.reduce_all(x > -1.0, [1, 2]), tf.float32))


    def reductions_composite(x):
        mean, variance = tf.nn.moments(x, [1, 2])
        return (tf.reduce_logsumexp(x, [1, 2]), tf.math.reduce_std(x, [1, 2]), mean, variance,
                tf.norm(x + 0.5, axis=[1, 2]), tf.math.l2_normalize(x, [1, 2]))


    def reductions_rank3(x):
        return (tf.reduce_sum(x, [0, 1]), tf.reduce_mean(x, [1, 2]), tf.reduce_max(x, [0, 1]),
                tf.math.reduce_std(x, [1, 2]))


    def batches_and_classes():
        # Both changing, each in turn, then equal and growing from 1.
        return [(3, 5), (4, 6), (8, 9), (2, 3), (1, 1), (8, 9), (5, 7), (0, 4), (3, 5),
                (1, 5), (6, 5), (3, 1), (3, 8), (2, 2), (3, 3), (5, 5), (3, 3), (1, 1), (4, 4)]


    def cross_entropy(logits, labels):
        return tf.nn.softmax_cross_entropy_with_logits(tf.nn.softmax(labels), logits)


    def raw_cross_entropy(logits, labels):
        loss, backprop = tf.raw_ops.SoftmaxCrossEntropyWithLogits(features=logits,
                                                                  labels=tf.sigmoid(labels))
        return loss, backprop, cross_entropy(logits, labels)


    def training_step_of(device):
        with tf.device(device):
            w = tf.Variable(np.linspace(-1.0, 1.0, 4 * 5, dtype=np.float32).reshape(4, 5))

        @tf.function(input_signature=[tf.TensorSpec([None, 4]), tf.TensorSpec([1, 5])])
        def step(x, labels):
            with tf.GradientTape() as tape:
                loss = tf.reduce_mean(tf.nn.softmax_cross_entropy_with_logits(
                    tf.nn.softmax(labels), tf.matmul(x, w)))
            w.assign_sub(0.5 * tape.gradient(loss, w))
            return loss, w.read_value()
        return step


    def dropout_grad(dy, mask):
        return library.kavero_dropout_grad(dy * 2.0, mask, ratio=tf.make_tensor_proto(np.float32(0.25)))


    def dropout_grad_reference(dy, mask):
        return [(dy * 2.0 * mask / 0.75).astype(np.float32)]


    def uint32_comparisons(a, b):
        # (GreaterEqual has no uint32 kernel of the device: the placer leaves it to the CPU.)
        return [tf.cast(c, tf.int32) for c in (a > b, a < b, a <= b)]


    def uint32_pair(shape):
        # Both halves of the range, and equal elements, so the unsigned order is what decides.
        a = rng.integers(0, 2 ** 32, shape, dtype=np.uint64).astype(np.uint32)
        b = np.where(rng.uniform(size=shape) < 0.3, a,
                     rng.integers(0, 2 ** 32, shape, dtype=np.uint64).astype(np.uint32))
        return a, b


    def assignments_of(device):
        with tf.device(device):
            v = tf.Variable(tf.zeros([2, 3]), shape=tf.TensorShape([None, 3]))

        @tf.function(input_signature=[tf.TensorSpec([None, 3])])
        def assign_then_add(x):
            v.assign(x * 2.0)
            v.assign_add(tf.ones_like(x))
            return v.read_value() * 1.0
        return assign_then_add


    def keras_training_of(device):
        """SGD steps of Conv2D + GlobalAveragePooling2D + Dense over [n, n, n, 2] images of
        growing n: the losses, then the weights read at the end."""
        with tf.device(CPU):
            model = tf.keras.Sequential()
        with tf.device(device):
            model.add(tf.keras.Input((None, None, 2)))
            model.add(tf.keras.layers.Conv2D(4, 1, activation="relu"))
            model.add(tf.keras.layers.GlobalAveragePooling2D())
            model.add(tf.keras.layers.Dense(3))
            init = np.random.RandomState(5)
            model.set_weights([init.uniform(-0.4, 0.4, size=w.shape).astype(np.float32)
                               for w in model.get_weights()])
            loss_of = tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True)

            @tf.function(input_signature=[tf.TensorSpec([None, None, None, 2]),
                                          tf.TensorSpec([None], tf.int32)])
            def step(x, y):
                with tf.GradientTape() as tape:
                    loss = loss_of(y, model(x, training=True))
                grads = tape.gradient(loss, model.trainable_variables)
                for v, g in zip(model.trainable_variables, grads):
                    v.assign_sub(0.2 * g)
                return loss
        data_rng = np.random.default_rng(11)
        out = []
        for n in (1, 1, 2, 3, 5):
            x = data_rng.standard_normal((n, n, n, 2)).astype(np.float32)
            y = data_rng.integers(0, 3, n).astype(np.int32)
            with tf.device(device):
                out.append(step(tf.constant(x), tf.constant(y)))
        return out + model.get_weights()


    def keras_calls():
        # One call: the whole training, on each device with its own twin.
        return [()]


    # name -> (fn or maker of a fn per device, signature or None, argument lists, reference)
    # A maker (signature None) builds its own tf.function on the device it is given; a reference
    # computes the expected outputs with NumPy where the CPU has no kernel.
    ROWS = {
        "reductions_adjacent_axes": (taped(reductions_plain),
                                     [tf.TensorSpec([None, None, None, 2])],
                                     [(normal(*s),) for s in sizes_of_rank4()], None),
        "reductions_adjacent_axes_composite": (taped(reductions_composite),
                                               [tf.TensorSpec([None, None, None, 2])],
                                               [(normal(*s),) for s in sizes_of_rank4()
                                                if 0 not in s], None),
        "reductions_rank3": (taped(reductions_rank3), [tf.TensorSpec([None, None, None])],
                             [(normal(*s),) for s in cube_sizes() if 0 not in s], None),
        "bias_add_grad": (bias_add_grads, [tf.TensorSpec([None, None, None, None])],
                          [(normal(*s),) for s in every_size_changing()], None),
        "cross_entropy_labels_1C": (taped(cross_entropy, 0),
                                    [tf.TensorSpec([None, None]), tf.TensorSpec([1, None])],
                                    [(normal(b, c), normal(1, c))
                                     for b, c in batches_and_classes()], None),
        "cross_entropy_labels_B1": (taped(raw_cross_entropy, 0),
                                    [tf.TensorSpec([None, None]), tf.TensorSpec([None, 1])],
                                    [(normal(b, c), normal(b, 1))
                                     for b, c in batches_and_classes()], None),
        "cross_entropy_training_step": (training_step_of, None,
                                        [(normal(b, 4), normal(1, 5))
                                         for b in (3, 4, 9, 1, 1, 6, 0, 2, 4)], None),
        "dropout_grad_broadcast": (dropout_grad,
                                   [tf.TensorSpec([1, None]), tf.TensorSpec([None, None], tf.int8)],
                                   [(normal(1, c), (rng.uniform(size=(b, c)) < 0.75).astype(np.int8))
                                    for b, c in batches_and_classes() if b * c > 0],
                                   dropout_grad_reference),
        "tile_of_stepped_slice": (lambda x: tf.tile(x[:, ::2], [1, 2]) * 2.0,
                                  [tf.TensorSpec([None, None])],
                                  [(normal(*s),) for s in [(2, 10), (3, 3), (5, 5), (4, 7), (1, 1),
                                                           (2, 10), (0, 3), (3, 0), (6, 6),
                                                           (3, 3), (2, 9), (2, 2), (4, 4),
                                                           (2, 11), (1, 10), (2, 2)]], None),
        "uint32_comparisons": (uint32_comparisons,
                               [tf.TensorSpec([None, None], tf.uint32)] * 2,
                               [uint32_pair(s) for s in [(2, 3), (3, 4), (5, 6), (1, 1), (3, 4),
                                                         (0, 2), (4, 4), (2, 3), (6, 1), (2, 2),
                                                         (3, 3), (5, 5), (2, 7)]], None),
        "scatter_nd": (lambda i, u: tf.scatter_nd(i, u, [8, 3]) * 2.0,
                       [tf.TensorSpec([None, 1], tf.int32), tf.TensorSpec([None, 3])],
                       [(rng.permutation(8)[:n].reshape(n, 1).astype(np.int32), normal(n, 3))
                        for n in (2, 3, 5, 1, 3, 6, 2)], None),
        "assign_then_assign_add": (assignments_of, None,
                                   [(normal(n, 3),) for n in (2, 0, 3, 1, 0, 4, 0, 2)], None),
        "keras_conv_global_pool_dense": (lambda device: lambda: keras_training_of(device),
                                         None, keras_calls(), None),
    }


    # The device kernels each row must show running in the trace.
    KINDS = {
        "reductions_adjacent_axes": ("reduce_mean_fwd", "reduce_sum_fwd", "reduce_max_fwd",
                                     "reduce_min_fwd"),
        "reductions_adjacent_axes_composite": ("reduce_max_fwd", "reduce_sum_fwd",
                                               "reduce_mean_fwd", "reduce_sum_square_fwd"),
        "reductions_rank3": ("reduce_sum_fwd", "reduce_mean_fwd", "reduce_max_fwd"),
        "bias_add_grad": ("reduce_sum_fwd",),
        "cross_entropy_labels_1C": ("softmax_xent_fwd", "broadcast"),
        "cross_entropy_labels_B1": ("softmax_xent_fwd", "broadcast"),
        "cross_entropy_training_step": ("softmax_xent_fwd", "gemm"),
        "dropout_grad_broadcast": ("dropout_bwd", "broadcast"),
        "tile_of_stepped_slice": ("tile_fwd",),
        "uint32_comparisons": ("bitwise_xor_fwd", "greater_fwd", "less_fwd", "less_equal_fwd"),
        "scatter_nd": ("scatter_nd_fwd",),
        "assign_then_assign_add": ("add",),
        "keras_conv_global_pool_dense": ("spatial_convolution", "reduce_mean_fwd", "dedw"),
    }


    def problem(got, want):
        if got.shape != want.shape or got.dtype != want.dtype:
            return f"{got.dtype}{list(got.shape)} vs CPU {want.dtype}{list(want.shape)}"
        if not np.issubdtype(want.dtype, np.floating):
            return None if np.array_equal(got, want) else f"{got.ravel()[:8]} vs {want.ravel()[:8]}"
        scale = max(float(np.max(np.abs(want), initial=0.0)), 1e-3)
        bad = ~np.isclose(got, want, rtol=2e-5, atol=2e-5 * scale, equal_nan=True)
        return f"{got[bad][:6].tolist()} vs CPU {want[bad][:6].tolist()}" if bad.any() else None


    def on(device, fn, args):
        with tf.device(device):
            out = fn(*[tf.constant(a) for a in args])
            return [(getattr(o, "device", ""), np.asarray(o)) for o in tf.nest.flatten(out)]


    def run_row(name):
        fn, signature, calls, reference = ROWS[name]
        if signature is None:
            kvu_fn, cpu_fn = fn(KVU), fn(CPU)
        else:
            kvu_fn = tf.function(fn, input_signature=signature)
            cpu_fn = tf.function(fn, input_signature=signature)
        out = []
        for args in calls:
            call = {"sizes": [list(a.shape) for a in args]}
            out.append(call)
            start = size_of(TRACE)
            before = device_counters(sys.argv[2])
            try:
                got = on(KVU, kvu_fn, args)
            except Exception as e:  # noqa: BLE001 (the row reports it and fails)
                call["error"] = type(e).__name__ + ": " + str(e)[:600]
                continue
            after = device_counters(sys.argv[2])
            call.update(trace_failures(TRACE, start))
            call["failed_items"] = after.failed_items - before.failed_items
            call["launches"] = after.launches - before.launches
            if reference is not None:
                want = reference(*args)
            else:
                want = [w for _, w in on(CPU, cpu_fn, args)]
            call["devices"] = sorted({d for d, _ in got if d})
            call["elements"] = sum(w.size for w in want)
            call["problems"] = [f"output {j}: {p}" for j, ((_, g), w) in
                                enumerate(zip(got, want)) for p in [problem(g, w)] if p]
            if len(got) != len(want):
                call["problems"].append(f"{len(got)} outputs vs CPU {len(want)}")
        return out


    results = {name: watch_row(lambda: run_row(name), TRACE, FALLBACK_LOG, TELLS, KINDS[name])
               for name in ROWS}
    print(json.dumps(results))
    '''
)

_ROWS = ["reductions_adjacent_axes", "reductions_adjacent_axes_composite", "reductions_rank3",
         "bias_add_grad",
         "cross_entropy_labels_1C", "cross_entropy_labels_B1", "cross_entropy_training_step",
         "dropout_grad_broadcast", "tile_of_stepped_slice", "uint32_comparisons", "scatter_nd",
         "assign_then_assign_add", "keras_conv_global_pool_dense"]
_SETTINGS = [(c, f) for c in ("on", "off") for f in ("allowed", "off")]


@pytest.fixture(scope="module",
                params=one_worker_each("range_recipe_kernels", [f"{c}-{f}" for c, f in _SETTINGS]))
def results(request, plugin, tmp_path_factory):
    clustering, fallback = request.param.split("-")
    cwd = tmp_path_factory.mktemp("range_kernels")
    env = dict(CLUSTERING[0 if clustering == "on" else 1], TF_CPP_MIN_LOG_LEVEL="0",
               KVUSIM_TRACE=str(cwd / "trace.txt"), TF_KVU_FALLBACK_LOG=str(cwd / "fallback.log"))
    if fallback == "off":
        env["TF_CPU_RUNTIME_FALLBACK"] = "off"
    out = run_python(_CHILD, plugin, runtime_path(), env=env, cwd=cwd, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("row", _ROWS)
def test_range_recipes_give_each_call_its_own_result(results, row):
    assert row_problems(results[row]) == []
