"""Loops over tensor lists and their gradients in tf.function on KVU, against TensorFlow's CPU,
with automatic clustering on and off and soft device placement off.

Each row is a loss over variables built on the device: tf.TensorArray loops (dynamic and fixed
size, read, two reads of one list per step, gather, scatter, split, concat, unstack, two lists in
one loop, nested loops), tf.scan and Keras SimpleRNN and LSTM layers (unroll=False); one more
row writes the rows of a None batch at an index computed in the graph and is called with several
lengths, 1 among them.
The loss and every gradient must equal the CPU's. A while loop's gradient pops the loop's indices back from lists and feeds them
to clustered slices as host-memory values, which change from one iteration to the next: a
recipe built for other values of them put the gradient into the wrong rows.

Evidence that the loops ran on the device: the rows' list ops and loop nodes are in the graph's
KVU partition (the post-partitioning dump), the device launched work, and with clustering on the
partition holds cluster nodes (with clustering off it holds none). A loop carries its lists
through a Merge on the CPU (variant Merges are placed there), and the list kernels that such a
loop calls every iteration (get-item, set-item, push, pop) run beside it, in the CPU partition:
on the device the whole list would cross there and back every iteration. TensorListGather,
TensorListScatterIntoExistingList and TensorListConcatV2 have no KVU kernel: the placer fallback
runs them on the CPU, so the gather, scatter and concat rows require only the loop's own list
ops on the device.

Each row runs a process of its own: the settings, the dumps and the stand-in's counters belong to
the process.
"""
import json
import textwrap

import pytest

from conftest import DEVICE_CHILD_PRELUDE, run_python_file, runtime_path

_BODY = DEVICE_CHILD_PRELUDE + textwrap.dedent(
    """
    f32 = tf.float32

    def rows(i):
        return tf.cast(i + 1, f32)

    # Each row: (shapes of its variables, loss over them).
    def dynamic_write(v):
        acc = tf.TensorArray(f32, size=0, dynamic_size=True, element_shape=[3])
        for i in tf.range(4):
            acc = acc.write(i, tf.tanh(v[i]) * rows(i))
        return tf.reduce_sum(acc.stack())

    def two_lists_one_loop(v):
        a = tf.TensorArray(f32, size=5)
        b = tf.TensorArray(f32, size=5)
        for i in tf.range(5):
            a = a.write(i, tf.tanh(v[i]) * rows(i))
            b = b.write(4 - i, v[i] * tf.cast(i, f32))
        weights = tf.range(5, dtype=f32)[:, None]
        return tf.reduce_sum(a.stack()) + tf.reduce_sum(b.stack() * weights)

    def fixed_size_read(v):
        ta = tf.TensorArray(f32, size=5).unstack(v * 2.0)
        acc = tf.TensorArray(f32, size=5)
        for i in tf.range(5):
            acc = acc.write(i, tf.sin(ta.read(4 - i)) * rows(i))
        return tf.reduce_sum(acc.stack() ** 2)

    def unstack_recurrence(v, w):
        ta = tf.TensorArray(f32, size=5).unstack(v)
        state = tf.zeros([3])
        for i in tf.range(5):
            state = tf.tanh(tf.linalg.matvec(w, state) + ta.read(i))
        return tf.reduce_sum(state * tf.constant([1.0, -2.0, 0.5]))

    def two_reads_of_one_list(v):
        ta = tf.TensorArray(f32, size=5, clear_after_read=False).unstack(v)
        acc = tf.TensorArray(f32, size=5)
        for i in tf.range(5):
            acc = acc.write(i, tf.tanh(ta.read(i)) * ta.read(4 - i))
        return tf.reduce_sum(acc.stack() * tf.constant([1.0, -2.0, 0.5]))

    def gather(v):
        acc = tf.TensorArray(f32, size=5)
        for i in tf.range(5):
            acc = acc.write(i, tf.exp(v[i] * 0.5) * rows(i))
        picked = acc.gather([3, 0, 3, 1])
        return tf.reduce_sum(picked * tf.constant([[1.0], [2.0], [-1.0], [0.5]]))

    def scatter(v):
        ta = tf.TensorArray(f32, size=5).scatter([4, 0, 3, 1, 2], v)
        acc = tf.TensorArray(f32, size=5)
        for i in tf.range(5):
            acc = acc.write(i, tf.tanh(ta.read(i)) * rows(i))
        return tf.reduce_sum(acc.stack())

    def split_and_concat(v):
        flat = tf.reshape(v, [15])
        ta = tf.TensorArray(f32, size=3, infer_shape=False).split(flat, [4, 5, 6])
        out = tf.TensorArray(f32, size=3, infer_shape=False)
        for i in tf.range(3):
            out = out.write(i, tf.sigmoid(ta.read(i)) * rows(i))
        return tf.reduce_sum(out.concat() * tf.range(15, dtype=f32))

    def concat_of_rows(v):
        acc = tf.TensorArray(f32, size=4, element_shape=[None, 3], infer_shape=False)
        for i in tf.range(4):
            acc = acc.write(i, v[i:i + 2] * rows(i))
        return tf.reduce_sum(tf.tanh(acc.concat()))

    def nested_loops(v):
        acc = tf.TensorArray(f32, size=6)
        for i in tf.range(3):
            for j in tf.range(2):
                acc = acc.write(i * 2 + j, tf.tanh(v[i + j]) * rows(i) - tf.cast(j, f32))
        return tf.reduce_sum(acc.stack() ** 2)

    def scan(v):
        states = tf.scan(lambda a, x: tf.tanh(a * 0.5 + x), v, initializer=tf.zeros([3]))
        return tf.reduce_sum(states * tf.reshape(tf.range(15, dtype=f32), [5, 3]))

    CASES = {
        "dynamic_write": ([[5, 3]], dynamic_write, ["TensorListSetItem", "TensorListGetItem"]),
        "two_lists_one_loop": ([[5, 3]], two_lists_one_loop,
                               ["TensorListSetItem", "TensorListGetItem", "TensorListStack"]),
        "fixed_size_read": ([[5, 3]], fixed_size_read,
                            ["TensorListGetItem", "TensorListSetItem", "TensorListStack"]),
        "unstack_recurrence": ([[5, 3], [3, 3]], unstack_recurrence,
                               ["TensorListFromTensor", "TensorListGetItem"]),
        "two_reads_of_one_list": ([[5, 3]], two_reads_of_one_list,
                                  ["TensorListFromTensor", "TensorListGetItem",
                                   "TensorListSetItem"]),
        "gather": ([[5, 3]], gather, ["TensorListSetItem", "TensorListGetItem"]),
        "scatter": ([[5, 3]], scatter, ["TensorListGetItem", "TensorListSetItem"]),
        "split_and_concat": ([[5, 3]], split_and_concat,
                             ["TensorListSplit", "TensorListGetItem", "TensorListSetItem"]),
        "concat_of_rows": ([[5, 3]], concat_of_rows, ["TensorListSetItem", "TensorListGetItem"]),
        "nested_loops": ([[5, 3]], nested_loops, ["TensorListSetItem", "TensorListGetItem"]),
        "scan": ([[5, 3]], scan, ["TensorListFromTensor", "TensorListGetItem", "TensorListStack"]),
    }

    def keras_case(layer_class):
        def build():
            layer = layer_class(4, return_sequences=True, unroll=False)
            layer.build((2, 5, 3))
            return layer
        x = np.random.default_rng(3).uniform(-1, 1, size=(2, 5, 3)).astype(np.float32)
        def loss(layer):
            out = layer(tf.constant(x))
            return tf.reduce_sum(out * tf.reshape(tf.range(40, dtype=f32), [2, 5, 4]) / 40.0)
        return build, loss, ["TensorListFromTensor", "TensorListGetItem", "TensorListSetItem"]

    KERAS = {"keras_simple_rnn": tf.keras.layers.SimpleRNN, "keras_lstm": tf.keras.layers.LSTM}

    # Rows of a None batch written in reverse order at an index computed in the graph; called
    # with several lengths, 1 among them.
    LENGTHS = [4, 1, 6, 3, 6, 2]

    def reversed_rows(x):
        n = tf.shape(x)[0]
        acc = tf.TensorArray(f32, size=n, element_shape=[3])
        for i in tf.range(n):
            acc = acc.write(n - 1 - i, tf.tanh(x[i]) * rows(i))
        stacked = acc.stack()
        weights = tf.reshape(tf.range(tf.size(stacked), dtype=f32), tf.shape(stacked))
        return tf.reduce_sum(stacked * weights)

    def run(name, device):
        for path in glob.glob(os.path.join(DUMPS, "*")):
            os.remove(path)
        rng = np.random.default_rng(7)
        if name == "reversed_rows":
            return run_lengths(device, rng)
        with tf.device(device):
            if name in KERAS:
                build, loss_of, _ = keras_case(KERAS[name])
                layer = build()
                for w in layer.weights:
                    w.assign(rng.uniform(-0.6, 0.6, size=w.shape).astype(np.float32))
                variables = layer.trainable_weights
                loss_fn = lambda: loss_of(layer)
            else:
                shapes, loss_of, _ = CASES[name]
                variables = [tf.Variable(rng.uniform(-1, 1, size=s).astype(np.float32))
                             for s in shapes]
                loss_fn = lambda: loss_of(*variables)

            @tf.function
            def step():
                with tf.GradientTape() as tape:
                    loss = loss_fn()
                return loss, tape.gradient(loss, variables)

            before = device_counters(sys.argv[2]).launches
            loss, grads = step()
            launched = device_counters(sys.argv[2]).launches - before
        return {"loss": float(loss.numpy()), "grads": [g.numpy().tolist() for g in grads],
                "devices": [loss.device] + [g.device for g in grads],
                "variables": [v.device for v in variables], "launches": launched,
                "kvu_ops": partition_ops("KVU"), "cpu_ops": partition_ops("CPU")}

    def run_lengths(device, rng):
        @tf.function(input_signature=[tf.TensorSpec([None, 3], f32)])
        def step(x):
            with tf.GradientTape() as tape:
                tape.watch(x)
                loss = reversed_rows(x)
            return loss, tape.gradient(loss, x)

        calls = []
        with tf.device(device):
            before = device_counters(sys.argv[2]).launches
            for n in LENGTHS:
                x = tf.identity(rng.uniform(-1, 1, size=(n, 3)).astype(np.float32))
                loss, grad = step(x)
                calls.append({"loss": float(loss.numpy()), "grads": [grad.numpy().tolist()],
                              "devices": [loss.device, grad.device], "variables": []})
            launched = device_counters(sys.argv[2]).launches - before
        return {"calls": calls, "launches": launched, "kvu_ops": partition_ops("KVU"),
                "cpu_ops": partition_ops("CPU")}

    name = sys.argv[3]
    if name == "reversed_rows":
        expected_ops = ["TensorListReserve", "TensorListSetItem", "TensorListStack",
                        "TensorListGetItem"]
    else:
        expected_ops = (keras_case(KERAS[name])[2] if name in KERAS else CASES[name][2])
    out = {"expected_ops": expected_ops, "cpu": run(name, CPU)}
    os.environ["TF_DISABLE_VORUDE"] = "1"
    out["unclustered"] = run(name, KVU)
    del os.environ["TF_DISABLE_VORUDE"]
    out["clustered"] = run(name, KVU)
    print(json.dumps(out))
    """
)

_ROWS = ["dynamic_write", "two_lists_one_loop", "fixed_size_read", "unstack_recurrence",
         "two_reads_of_one_list", "gather", "scatter", "split_and_concat", "concat_of_rows", "nested_loops", "scan",
         "keras_simple_rnn", "keras_lstm", "reversed_rows"]

_LOOP_OPS = {"Enter", "Exit", "NextIteration", "LoopCond", "Switch", "Merge"}
# List kernels a loop calls every iteration: they run beside the loop's host Merge.
_PER_ITERATION_LIST_OPS = {"TensorListGetItem", "TensorListSetItem", "TensorListPushBack",
                           "TensorListPopBack"}


def _run_row(plugin, tmp_path, row):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    # AutoGraph converts the loops from their source: the script runs from a file.
    script = tmp_path / "list_loop.py"
    script.write_text(_BODY)
    done = run_python_file(script, plugin, runtime_path(), row, cwd=tmp_path, timeout=600,
                           env={"TF_DUMP_GRAPH_PREFIX": str(dumps), "TF_CPP_MIN_LOG_LEVEL": "2"})
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def _check_equal(where, got, want):
    assert all(d.endswith("device:KVU:0") for d in got["devices"] + got["variables"]), (
        where, got["devices"], got["variables"])
    assert abs(got["loss"] - want["loss"]) <= 1e-5 * max(1.0, abs(want["loss"])), (
        where, got["loss"], want["loss"])
    assert len(got["grads"]) == len(want["grads"]), where
    for k, (g, w) in enumerate(zip(got["grads"], want["grads"])):
        g, w = _array(g), _array(w)
        assert g.shape == w.shape, (where, k, g.shape, w.shape)
        assert abs(g - w).max() <= 2e-5 * max(1.0, abs(w).max()), (where, k, g, w)


@pytest.mark.parametrize("row", _ROWS)
def test_list_loop_and_its_gradient_equal_the_cpu(plugin, tmp_path, row):
    out = _run_row(plugin, tmp_path, row)
    cpu = out["cpu"]
    for setting in ("clustered", "unclustered"):
        run = out[setting]
        where = f"{row}, clustering {'on' if setting == 'clustered' else 'off'}"
        if "calls" in run:
            assert len(run["calls"]) == len(cpu["calls"]), where
            for k, (got, want) in enumerate(zip(run["calls"], cpu["calls"])):
                _check_equal(f"{where}, call {k}", got, want)
        else:
            _check_equal(where, run, cpu)
        # The loop and its list ops outside the loop ran on the device; those it calls every
        # iteration ran on the device or beside the loop's host Merge.
        ops, host_ops = set(run["kvu_ops"]), set(run["cpu_ops"])
        expected = set(out["expected_ops"])
        missing = ((expected - _PER_ITERATION_LIST_OPS) | _LOOP_OPS) - ops
        missing |= (expected & _PER_ITERATION_LIST_OPS) - ops - host_ops
        assert not missing, (where, sorted(missing), run["kvu_ops"], run["cpu_ops"])
        assert run["launches"] > 0, (where, run["launches"])
        assert ("KaveroCluster" in ops) == (setting == "clustered"), (where, run["kvu_ops"])


def _array(values):
    import numpy as np

    return np.asarray(values, dtype=np.float64)
