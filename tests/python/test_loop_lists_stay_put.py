"""Training steps whose loops carry tensor lists (Keras LSTM and GRU layers, and a while loop
that pushes, reads and pops list elements) on KVU against the same steps on the CPU, inside
tf.function, automatic clustering on and off, soft device placement off.

A list handed between the devices moves element by element. A loop's list that crossed
between the devices every iteration made a step's copies grow with the square of the loop's
length; they must grow with the length itself: the copies of a step over 2T time steps are
compared with those of a step over T. The losses and the weights left after steps over
varied batch and time sizes (batch 1, an odd one, 0 after a full one, one time step) must equal
the CPU's. Evidence that the step ran on the device: the device launched work in every step
of a nonempty batch, the KVU partition holds the cell's arithmetic (or, with clustering on,
cluster nodes) and the backward pass's list reads, and nothing fell back to the CPU.

Each row runs a process of its own: the settings, the dumps and the stand-in's counters belong
to the process.
"""
import json
import textwrap

import pytest

from conftest import DEVICE_CHILD_PRELUDE, run_training_against_cpu

_CHILD = DEVICE_CHILD_PRELUDE + textwrap.dedent(
    r'''
    from tensorflow.python.ops import list_ops
    COUNTERS = sys.argv[2]
    kind = sys.argv[3]
    f32 = tf.float32


    def list_loss(x, w):
        """Pushes one value per row of x, reading the row from a list, then pops them all."""
        n = tf.shape(x)[0]
        rows = list_ops.tensor_list_from_tensor(x, element_shape=[3])
        empty = list_ops.empty_tensor_list(element_shape=[3], element_dtype=f32)

        def push(i, acc):
            row = list_ops.tensor_list_get_item(rows, i, element_dtype=f32, element_shape=[3])
            return i + 1, list_ops.tensor_list_push_back(acc, tf.tanh(row * w + tf.cast(i, f32)))

        _, acc = tf.while_loop(lambda i, acc: i < n, push, [0, empty])

        def pop(j, acc, total):
            acc, e = list_ops.tensor_list_pop_back(acc, element_dtype=f32)
            return j + 1, acc, total + tf.reduce_sum(e * e) * tf.cast(j + 1, f32)

        return tf.while_loop(lambda j, acc, total: j < n, pop, [0, acc, 0.0])[2]


    def build(device):
        """(step, variables): one SGD step over a [batch, time, 3] input and [batch, 1] labels."""
        rng = np.random.RandomState(5)
        with tf.device(device):
            if kind == "list_loop":
                w = tf.Variable(rng.uniform(-1, 1, (3,)).astype(np.float32))
                variables = [w]
                # The rows of every batch in one sequence: its length is batch * time.
                loss_of = lambda x, y: list_loss(tf.reshape(x, [-1, 3]), w) + tf.reduce_sum(y)
            else:
                layer = {"lstm": tf.keras.layers.LSTM, "gru": tf.keras.layers.GRU}[kind]
                model = tf.keras.Sequential([tf.keras.Input((None, 3)), layer(4),
                                             tf.keras.layers.Dense(1)])
                model.set_weights([rng.uniform(-0.5, 0.5, v.shape).astype(np.float32)
                                   for v in model.get_weights()])
                variables = model.trainable_variables
                # A sum, not a mean: a batch of 0 gives a loss of 0 and gradients of 0.
                loss_of = lambda x, y: tf.reduce_sum(tf.square(model(x, training=True) - y))

            @tf.function(input_signature=[tf.TensorSpec([None, None, 3]),
                                          tf.TensorSpec([None, 1])])
            def step(x, y):
                with tf.GradientTape() as tape:
                    loss = loss_of(x, y)
                for v, g in zip(variables, tape.gradient(loss, variables)):
                    v.assign_sub(0.05 * g)
                return loss
        return step, variables


    def batch(rng, b, t):
        return (tf.constant(rng.uniform(-1, 1, (b, t, 3)).astype(np.float32)),
                tf.constant(rng.uniform(-1, 1, (b, 1)).astype(np.float32)))


    SIZES = [(5, 6), (1, 6), (3, 11), (5, 6), (0, 6), (2, 1), (4, 12)]


    def train(device):
        step, variables = build(device)
        rng = np.random.RandomState(8)
        losses, launched = [], []
        with tf.device(device):
            for b, t in SIZES:
                before = device_counters(COUNTERS).launches
                losses.append(float(step(*batch(rng, b, t))))
                launched.append(device_counters(COUNTERS).launches - before)
            # Copies of one more step at each length (both lengths traced and compiled above).
            copies = {}
            for t in (6, 12):
                before = sum(device_counters(COUNTERS).copies_enqueued)
                step(*batch(rng, 4, t))
                copies[t] = sum(device_counters(COUNTERS).copies_enqueued) - before
        return {"losses": losses, "weights": [v.numpy().tolist() for v in variables],
                "launched": launched, "copies": copies}


    out = {"cpu": train(CPU)}
    for path in glob.glob(os.path.join(DUMPS, "*")):
        os.remove(path)
    out["kvu"] = train(KVU)
    out["kvu_ops"] = partition_ops("KVU")
    out["failed_items"] = device_counters(COUNTERS).failed_items
    print(json.dumps(out))
    '''
)

# The cell's arithmetic, as the KVU partition holds it with clustering off.
_CELL_OPS = {"lstm": {"MatMul", "Sigmoid", "Tanh"}, "gru": {"MatMul", "Sigmoid", "Tanh"},
             "list_loop": {"Tanh"}}


@pytest.mark.parametrize("clustering", [True, False], ids=["clustered", "unclustered"])
@pytest.mark.parametrize("kind", ["lstm", "gru", "list_loop"])
def test_loop_lists_do_not_cross_every_iteration(plugin, tmp_path, kind, clustering):
    out = run_training_against_cpu(_CHILD, plugin, tmp_path, clustering, kind)
    kvu = out["kvu"]

    # Ran on the device: every step of a nonempty batch launched, nothing failed there.
    assert out["failed_items"] == 0
    for (b, _), launched in zip([(5, 6), (1, 6), (3, 11), (5, 6), (0, 6), (2, 1), (4, 12)],
                                kvu["launched"]):
        assert b == 0 or launched > 0, kvu["launched"]
    ops = set(out["kvu_ops"])
    if clustering:
        assert "KaveroCluster" in ops, out["kvu_ops"]
    else:
        assert _CELL_OPS[kind] <= ops, out["kvu_ops"]
    if kind != "list_loop":
        assert "TensorListPopBack" in ops, out["kvu_ops"]  # the gradient's loop

    # Linear, not quadratic: twice the time steps, at most a little over twice the copies
    # (a list crossing every iteration gave 3.5-4 times).
    short, long = kvu["copies"]["6"], kvu["copies"]["12"]
    assert 0 < long <= 2.3 * short, kvu["copies"]
