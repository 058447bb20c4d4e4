"""Recurrent layers' training steps on KVU against the CPU, inside tf.function, automatic
clustering on and off, soft device placement off: the gradient loop's lists of recorded time
indices and list sizes, which only the host reads (the reserve and set-item of an input read's
gradient), are popped on the host, while the recorded values the cell's gradient computes with
are popped on the device.

Before, those int32 lists crossed to the device element by element before the gradient loop
and each popped element went back to host memory, every iteration, each its own transfer. The
steps run over time lengths 1, odd and even, and a batch of 0 after a full one; the losses
and the weights left must equal the CPU's. Evidence that the step ran on the device: it
launched in every step of a nonempty batch, nothing failed there, and the KVU partition holds
the cell's arithmetic (or cluster nodes) and, for the LSTM and GRU, the gradient loop's float
pops.

Each row runs a process of its own: the settings, the dumps and the stand-in's counters belong
to the process.
"""
import json
import textwrap

import pytest

from conftest import DEVICE_CHILD_PRELUDE, run_training_against_cpu

_CHILD = DEVICE_CHILD_PRELUDE + textwrap.dedent(
    r'''
    COUNTERS = sys.argv[2]
    layer = {"lstm": tf.keras.layers.LSTM, "gru": tf.keras.layers.GRU,
             "simple_rnn": tf.keras.layers.SimpleRNN}[sys.argv[3]]
    SIZES = json.loads(sys.argv[4])


    def build(device):
        rng = np.random.RandomState(5)
        with tf.device(device):
            # The layer before the recurrent one needs the gradient of the sequence itself.
            model = tf.keras.Sequential([tf.keras.Input((None, 3)), tf.keras.layers.Dense(3),
                                         layer(4), tf.keras.layers.Dense(1)])
            model.set_weights([rng.uniform(-0.5, 0.5, v.shape).astype(np.float32)
                               for v in model.get_weights()])

            @tf.function(input_signature=[tf.TensorSpec([None, None, 3]),
                                          tf.TensorSpec([None, 1])])
            def step(x, y):
                with tf.GradientTape() as tape:
                    # A sum, not a mean: a batch of 0 gives a loss of 0 and gradients of 0.
                    loss = tf.reduce_sum(tf.square(model(x, training=True) - y))
                variables = model.trainable_variables
                for v, g in zip(variables, tape.gradient(loss, variables)):
                    v.assign_sub(0.05 * g)
                return loss
        return step, model


    def train(device):
        step, model = build(device)
        rng = np.random.RandomState(8)
        losses, launched = [], []
        with tf.device(device):
            for b, t in SIZES:
                x = tf.constant(rng.uniform(-1, 1, (b, t, 3)).astype(np.float32))
                y = tf.constant(rng.uniform(-1, 1, (b, 1)).astype(np.float32))
                before = device_counters(COUNTERS).launches
                losses.append(float(step(x, y)))
                launched.append(device_counters(COUNTERS).launches - before)
        return {"losses": losses, "weights": [w.tolist() for w in model.get_weights()],
                "launched": launched}


    out = {"cpu": train(CPU)}
    for path in glob.glob(os.path.join(DUMPS, "*")):
        os.remove(path)
    out["kvu"] = train(KVU)
    out["kvu_nodes"] = partition_nodes("KVU")
    out["cpu_nodes"] = partition_nodes("CPU")
    out["failed_items"] = device_counters(COUNTERS).failed_items
    print(json.dumps(out))
    '''
)

# Time lengths 1, odd and even, and a batch of 0 after a full one. (A time length of 0 the
# layers refuse on the CPU too: their output list is stacked empty, with a batch dimension
# unknown.)
_SIZES = [(4, 5), (1, 1), (3, 6), (0, 5), (4, 5)]
# The gradient of the input list's read, inside the gradient loop, and the pops that feed it.
_READ_GRADIENT = "TensorListGetItem_grad/TensorList"


@pytest.mark.parametrize("clustering", [True, False], ids=["clustered", "unclustered"])
@pytest.mark.parametrize("kind", ["lstm", "gru", "simple_rnn"])
def test_recorded_indices_and_sizes_are_popped_on_the_host(plugin, tmp_path, kind, clustering):
    out = run_training_against_cpu(_CHILD, plugin, tmp_path, clustering, kind,
                                   json.dumps(_SIZES))
    kvu = out["kvu"]

    # Ran on the device: every step of a nonempty batch and sequence launched there.
    assert out["failed_items"] == 0
    for (b, t), launched in zip(_SIZES, kvu["launched"]):
        assert b == 0 or launched > 0, kvu["launched"]
    kvu_ops = {op for op, _ in out["kvu_nodes"]}
    if clustering:
        assert "KaveroCluster" in kvu_ops, sorted(kvu_ops)
    else:
        assert {"MatMul", "Tanh"} <= kvu_ops, sorted(kvu_ops)
    if kind != "simple_rnn":  # whose gradient loop's lists all run on the host
        assert "TensorListPopBack" in kvu_ops, sorted(kvu_ops)  # the recorded floats

    # The read's gradient (its reserve, set-item and the pops of what sizes and indexes them)
    # runs on the host, none of it on the device.
    on_host = sorted({op for op, name in out["cpu_nodes"] if _READ_GRADIENT in name})
    assert {"TensorListPopBack", "TensorListReserve", "TensorListSetItem"} <= set(on_host), on_host
    on_device = sorted(name for op, name in out["kvu_nodes"]
                       if _READ_GRADIENT in name and op.startswith("TensorList"))
    assert on_device == []
