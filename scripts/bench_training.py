#!/usr/bin/env python3
"""Training steps of six Keras models on the KVU device against TensorFlow's CPU device, in one
run: loss agreement, step time KVU/CPU and how much of each step the device takes.

    python scripts/bench_training.py [--build build] [--steps 20] [--rounds 5]
    KVU_BENCH_MODELS=MLP,CNN python scripts/bench_training.py   (a subset)

Each model is built once on the CPU; both devices start from its weights and train on the same
fixed batches with one `tf.function` step (GradientTape, plain SGD). Soft device placement is on,
as for a user: ops without a KVU kernel run on the CPU. The two devices take turns: each round
runs `steps` steps on one, then on the other (the first of the pair alternates), so that a burst
of load on the machine falls on both. Columns:
  loss rel    largest relative difference of the per-step losses, KVU against CPU, over the
              first step and the `steps` after it
  CPU 1e-6    the same difference between two CPU runs whose starting weights differ by a
              relative 1e-6: how far rounding alone carries this model (a chaotic one, such as
              a deep network trained from scratch at a high rate, drifts there as much)
  KVU/CPU ms  median step time over all rounds
  ratio       median over the rounds of the round's median step time, KVU / CPU
  kernels     share of the step graph's ops (the gradient and optimizer included, nested function
              bodies counted too) whose type and dtypes have a KVU kernel
  nodes/step  device nodes the stand-in executed per step, and its launches per step
  copies      host-to-device and device-to-host copies per step (a tensor list that crosses
              between the devices moves element by element)
  host us     host cost per launch: per step, the wall time of its cluster op calls
              (TensorFlow's profiler, over one more block of KVU steps) less the device work
              that the stand-in's idle streams ran in place during the step (nodes and copies:
              its in_place_work_ns), per call, the median step: the plug-in's cluster op and
              launcher and the stand-in's enqueue, and what the profiler's own recording adds.
              The step's input and loss copies, run in place too, are subtracted with it (a
              few us); "-" where single kernels launched beside the cluster ops
LSTM40 is the LSTM model over 40 time steps instead of 20: its launches and copies grow with
the sequence length (a list that crossed between the devices every iteration made its copies
grow with the square of the length).
After the table, the op types still without a KVU kernel are listed per model, with the reason.
"""
import collections
import glob
import os
import pathlib
import statistics
import sys
import tempfile
import time

from bench_common import REPO, parse_args

MODELS = ("MLP", "CNN", "LSTM", "LSTM40", "Transformer", "WideDeep", "MobileNetV2")

# Graph plumbing that is no device work.
_STRUCTURAL = {"NoOp", "Placeholder", "_Arg", "_Retval", "Const"}


def _build(kind, tf, rng):
    """(model, inputs, labels, classes): a model and one fixed batch for it."""
    layers = tf.keras.layers
    if kind == "MLP":
        model = tf.keras.Sequential([layers.Dense(256, activation="relu", input_shape=(784,)),
                                     layers.Dense(256, activation="relu"), layers.Dense(10)])
        return model, rng.uniform(-1, 1, (64, 784)).astype("float32"), 10
    if kind == "CNN":
        model = tf.keras.Sequential([
            layers.Conv2D(16, 3, padding="same", input_shape=(32, 32, 3)),
            layers.BatchNormalization(), layers.ReLU(), layers.MaxPooling2D(),
            layers.Conv2D(32, 3, padding="same"), layers.BatchNormalization(), layers.ReLU(),
            layers.AveragePooling2D(), layers.Flatten(), layers.Dense(10)])
        return model, rng.uniform(-1, 1, (32, 32, 32, 3)).astype("float32"), 10
    if kind in ("LSTM", "LSTM40"):
        steps = 40 if kind == "LSTM40" else 20
        model = tf.keras.Sequential([layers.Embedding(1000, 32, input_length=steps),
                                     layers.LSTM(64), layers.Dense(10)])
        return model, rng.randint(0, 1000, (32, steps)).astype("int32"), 10
    if kind == "Transformer":
        tokens = tf.keras.Input((32,), dtype="int32")
        x = layers.Embedding(1000, 64)(tokens)
        attended = layers.MultiHeadAttention(num_heads=4, key_dim=16)(x, x)
        x = layers.LayerNormalization()(x + attended)
        ffn = layers.Dense(64)(layers.Dense(128, activation="relu")(x))
        x = layers.LayerNormalization()(x + ffn)
        out = layers.Dense(10)(layers.GlobalAveragePooling1D()(x))
        return tf.keras.Model(tokens, out), rng.randint(0, 1000, (16, 32)).astype("int32"), 10
    if kind == "WideDeep":
        ids = tf.keras.Input((4,), dtype="int32")
        dense = tf.keras.Input((13,))
        deep = layers.Flatten()(layers.Embedding(500, 16)(ids))
        deep = layers.Dense(64, activation="relu")(layers.Concatenate()([deep, dense]))
        deep = layers.Dense(32, activation="relu")(deep)
        wide = layers.Dense(2)(dense)
        out = layers.Add()([wide, layers.Dense(2)(deep)])
        model = tf.keras.Model([ids, dense], out)
        return model, [rng.randint(0, 500, (128, 4)).astype("int32"),
                       rng.uniform(-1, 1, (128, 13)).astype("float32")], 2
    if kind == "MobileNetV2":
        model = tf.keras.applications.MobileNetV2(input_shape=(32, 32, 3), alpha=0.35,
                                                  weights=None, classes=10,
                                                  classifier_activation=None)
        return model, rng.uniform(-1, 1, (16, 32, 32, 3)).astype("float32"), 10
    raise ValueError(kind)


def make_keras_step(tf, kind, device, weights, x, y):
    """(step, inputs, labels): the model of `kind` on `device` with `weights`, its `tf.function`
    training step (GradientTape, plain SGD) and the batch as tensors."""
    import numpy as np
    with tf.device(device):
        model, _, _ = _build(kind, tf, np.random.RandomState(0))
        model.set_weights(weights)
        loss_fn = tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True)
        optimizer = tf.keras.optimizers.SGD(0.01)

        @tf.function
        def step(inputs, labels):
            with tf.GradientTape() as tape:
                loss = loss_fn(labels, model(inputs, training=True))
            grads = tape.gradient(loss, model.trainable_variables)
            optimizer.apply_gradients(zip(grads, model.trainable_variables))
            return loss

        return step, tf.nest.map_structure(tf.constant, x), tf.constant(y)


def _largest_relative_difference(losses, reference):
    return max(abs(a - b) / max(abs(b), 1e-12) for a, b in zip(losses, reference))


def _graph_ops(graph_def):
    """Every node of the graph and of its function library."""
    nodes = list(graph_def.node)
    for function in graph_def.library.function:
        nodes.extend(function.node_def)
    return [n for n in nodes if n.op not in _STRUCTURAL]


def _kvu_kernel_reason(node, kernels_for_op):
    """None when a KVU kernel accepts the node's type attributes, else why not. TensorFlow's
    default-device kernels serve KVU too, unless the plug-in removed them at load."""
    kvu = [k for k in kernels_for_op(node.op).kernel if k.device_type in ("KVU", "DEFAULT")]
    if not kvu:
        return "no KVU kernel"
    for kernel in kvu:
        fits = True
        for constraint in kernel.constraint:
            attr = node.attr.get(constraint.name)
            allowed = constraint.allowed_values.list.type
            if attr is not None and attr.type and attr.type not in allowed:
                fits = False
        if fits:
            return None
    dtypes = sorted({a.type for a in node.attr.values() if a.type})
    return f"no KVU kernel for dtype {dtypes}"


def main():
    args, lib = parse_args(__doc__, steps=20, rounds=5)
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    wanted = os.environ.get("KVU_BENCH_MODELS", ",".join(MODELS)).split(",")

    import numpy as np
    import tensorflow as tf
    from tensorflow.python.framework import kernels

    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(True)
    sys.path.insert(0, str(REPO / "tests" / "python"))
    from kvu_counters import device_counters

    def counters():
        """Nodes, launches and host<->device copies so far (crvDmaDir 0 and 1)."""
        c = device_counters(lib / "libCorvane.so")
        return c.nodes_executed, c.launches, c.copies_enqueued[0] + c.copies_enqueued[1]

    def prepare(kind, device, weights, x, y):
        """A callable running one training step on `device` (the first step, which traces and
        compiles, already run), the list its losses go to, and the step's graph."""
        step, inputs, labels = make_keras_step(tf, kind, device, weights, x, y)
        losses = []

        def run():
            with tf.device(device):
                losses.append(float(step(inputs, labels)))

        run()
        graph = step.get_concrete_function(inputs, labels).graph.as_graph_def()
        return run, losses, graph

    def timed_block(run):
        """Per-step seconds of `args.steps` steps."""
        times = []
        for _ in range(args.steps):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
        return times

    def host_cost_per_launch(run):
        """Microseconds per cluster op call spent on the host outside the device's work, over
        `args.steps` steps of `run` under TensorFlow's profiler; None without cluster ops."""
        from tensorflow.core.profiler.protobuf import xplane_pb2
        runtime = lib / "libCorvane.so"
        with tempfile.TemporaryDirectory() as logdir:  # mode 0700: only we write the profile
            before = device_counters(runtime)
            in_place = [before.in_place_work_ns]  # the counter before each step, and at the end
            tf.profiler.experimental.start(logdir)
            try:
                for _ in range(args.steps):
                    run()
                    in_place.append(device_counters(runtime).in_place_work_ns)
            finally:
                tf.profiler.experimental.stop()
            launched = device_counters(runtime).launches - before.launches
            space = xplane_pb2.XSpace()
            for path in glob.glob(os.path.join(logdir, "plugins", "profile", "*", "*.xplane.pb")):
                space.MergeFromString(pathlib.Path(path).read_bytes())
        calls = collections.defaultdict(list)  # cluster op -> (start, duration) of its calls
        for plane in space.planes:
            if not plane.name.startswith("/host:"):
                continue
            names = {key: meta.name for key, meta in plane.event_metadata.items()}
            for line in plane.lines:
                for event in line.events:
                    # The executor names each op's activity "<node>:<op type>".
                    name = names.get(event.metadata_id, "")
                    if name.endswith((":KaveroCluster", ":KaveroLaunch")):
                        start_ps = line.timestamp_ns * 1000 + event.offset_ps
                        calls[name].append((start_ps, event.duration_ps))
        # Each cluster op once a step, and no launch of single kernels besides, whose device
        # work would count against the cluster ops.
        if not calls or launched != args.steps * len(calls) or \
                any(len(c) != args.steps for c in calls.values()):
            return None
        # Per step: its cluster ops' time less the device work run in place during the step;
        # the median step, as a thread of a shared machine preempted in one step lengthens it
        # alone.
        op_ns = [sum(d for _, d in c) / 1e3 for c in zip(*(sorted(c) for c in calls.values()))]
        host_ns = [op_ns[i] - (in_place[i + 1] - in_place[i]) for i in range(args.steps)]
        return statistics.median(host_ns) / len(calls) / 1e3

    def race(cpu_run, kvu_run):
        """Interleaved rounds: (CPU times, KVU times, per-round ratios, KVU nodes, launches and
        copies per step)."""
        cpu_times, kvu_times, ratios = [], [], []
        nodes = launches = copies = 0
        for round_index in range(args.rounds):
            order = ("cpu", "kvu") if round_index % 2 == 0 else ("kvu", "cpu")
            block = {}
            for which in order:
                if which == "cpu":
                    block[which] = timed_block(cpu_run)
                else:
                    before = counters()
                    block[which] = timed_block(kvu_run)
                    after = counters()
                    nodes += after[0] - before[0]
                    launches += after[1] - before[1]
                    copies += after[2] - before[2]
            cpu_times += block["cpu"]
            kvu_times += block["kvu"]
            ratios.append(statistics.median(block["kvu"]) / statistics.median(block["cpu"]))
        total = args.steps * args.rounds
        return cpu_times, kvu_times, ratios, nodes / total, launches / total, copies / total

    print(f"{'model':12s} {'loss rel':>9s} {'CPU 1e-6':>9s} {'KVU ms':>8s} {'CPU ms':>8s} {'ratio':>6s} "
          f"{'kernels':>8s} {'nodes/step':>10s} {'launches':>8s} {'copies':>7s} "
          f"{'host us':>7s}")
    missing_by_model = {}
    for kind in [m for m in MODELS if m in wanted]:
        model, x, classes = _build(kind, tf, np.random.RandomState(0))
        weights = model.get_weights()
        y = np.random.RandomState(1).randint(0, classes, len(x[0]) if isinstance(x, list) else len(x))
        try:
            cpu_run, cpu_losses, _ = prepare(kind, "/device:CPU:0", weights, x, y)
            kvu_run, kvu_losses, graph = prepare(kind, "/device:KVU:0", weights, x, y)
            cpu_times, kvu_times, ratios, nodes, launches, copies = race(cpu_run, kvu_run)
            host_us = host_cost_per_launch(kvu_run)
            nudged = [w * np.float32(1 + 1e-6) for w in weights]
            ref_run, ref_losses, _ = prepare(kind, "/device:CPU:0", nudged, x, y)
            for _ in range(args.steps):
                ref_run()
        except Exception as e:  # a model that fails is reported, the others still run
            print(f"{kind:12s} failed: {type(e).__name__}: {str(e).splitlines()[0][:200]}")
            continue
        kvu_time, cpu_time = statistics.median(kvu_times), statistics.median(cpu_times)
        # Losses compared over the compiling step and the first round's steps: further on, a
        # chaotic model's rounding drift says nothing more about the device.
        agreed = args.steps + 1
        rel = _largest_relative_difference(kvu_losses[:agreed], cpu_losses[:agreed])
        ref = _largest_relative_difference(ref_losses[:agreed], cpu_losses[:agreed])
        ops = _graph_ops(graph)
        missing = collections.Counter()
        for node in ops:
            reason = _kvu_kernel_reason(node, kernels.get_registered_kernels_for_op)
            if reason is not None:
                missing[(node.op, reason)] += 1
        share = 1 - sum(missing.values()) / max(len(ops), 1)
        missing_by_model[kind] = missing
        print(f"{kind:12s} {rel:9.2e} {ref:9.2e} {kvu_time * 1e3:8.2f} {cpu_time * 1e3:8.2f} "
              f"{statistics.median(ratios):6.2f} {share:8.0%} {nodes:10.0f} {launches:8.1f} "
              f"{copies:7.0f} {'-' if host_us is None else f'{host_us:.1f}':>7s}")
    for kind, missing in missing_by_model.items():
        if missing:
            listed = ", ".join(f"{op} x{n} ({why})" for (op, why), n in missing.most_common())
            print(f"{kind}: on the CPU: {listed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
