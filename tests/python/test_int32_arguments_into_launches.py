"""Int32 arguments of a training step that the device's launches read (embedding ids, a scalar
multiplier, a width read as a shape and as a value) reach the launch in their host buffer, with
no host-to-device send and receive of their own, nor of the ids' size that the gather's gradient
asks for. A step of a Keras embedding, a dense layer and sparse SGD updates, over batches whose
every None dimension changes (an empty batch after a full one, an empty row length), the ids
given as tensors and as NumPy arrays, equals TensorFlow's CPU in losses and variables, with
clustering on and off, soft placement and the host fallback off.
"""
import textwrap

import pytest

from conftest import DEVICE_CHILD_PRELUDE, run_training_against_cpu

_CHILD = DEVICE_CHILD_PRELUDE + textwrap.dedent(
    r'''
    COUNTERS = sys.argv[2]
    f32 = tf.float32


    def build(device):
        """(step, variables): a Keras embedding and dense layer, trained by sparse SGD."""
        layers = tf.keras.layers
        rng = np.random.RandomState(3)
        with tf.device(device):
            ids_in, wide_in = tf.keras.Input((None,), dtype="int32"), tf.keras.Input((2,))
            pooled = layers.Lambda(lambda e: tf.reduce_sum(e, 1))(layers.Embedding(40, 4)(ids_in))
            out = layers.Dense(1)(layers.Concatenate()([pooled, wide_in]))
            model = tf.keras.Model([ids_in, wide_in], out)
            model.set_weights([rng.uniform(-1, 1, v.shape).astype(np.float32)
                               for v in model.get_weights()])
            variables = model.trainable_variables
            optimizer = tf.keras.optimizers.SGD(0.01)

            @tf.function(input_signature=[tf.TensorSpec([None, None], tf.int32),
                                          tf.TensorSpec([None, 2]), tf.TensorSpec([], tf.int32),
                                          tf.TensorSpec([], tf.int32)])
            def step(ids, dense, k, cols):
                with tf.GradientTape() as tape:
                    # `cols` is read as a shape and as a value.
                    wide = tf.reshape(dense, tf.stack([-1, cols])) / tf.cast(cols, f32)
                    pred = model([ids, wide], training=True) * (0.5 * tf.cast(k, f32))
                    # A sum: an empty batch gives a loss of 0 and gradients of 0.
                    loss = tf.reduce_sum(tf.square(pred - 0.5))
                optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))
                return loss
        return step, variables


    # (batch, ids per row, k): each None dimension changes, 0 after a full batch, back again.
    STEPS = [(5, 3, 1), (8, 3, 2), (0, 3, 2), (8, 3, 2), (1, 3, 3), (8, 1, 1), (4, 0, 2),
             (8, 4, 1), (5, 3, 1)]


    def train(device):
        step, variables = build(device)
        rng = np.random.RandomState(8)
        losses = []
        with tf.device(device):
            for i, (b, length, k) in enumerate(STEPS):
                ids = rng.randint(0, 40, (b, length)).astype(np.int32)
                # A NumPy array reaches the function in a host buffer of its own.
                ids = ids if i % 2 else tf.constant(ids)
                dense = tf.constant(rng.uniform(-1, 1, (b, 2)).astype(np.float32))
                losses.append(float(step(ids, dense, tf.constant(k), tf.constant(2))))
        return {"losses": losses, "weights": [v.numpy().tolist() for v in variables],
                "devices": sorted({v.device.split("/")[-1] for v in variables})}


    out = {"cpu": train(CPU)}
    for path in glob.glob(os.path.join(DUMPS, "*")):
        os.remove(path)
    out["kvu"] = train(KVU)
    out["kvu_ops"] = partition_ops("KVU")
    out["cpu_ops"] = partition_ops("CPU")
    out["kvu_receives"] = sorted(name for op, name in partition_nodes("KVU")
                                 if op in ("_Recv", "_HostRecv"))
    out["failed_items"] = device_counters(COUNTERS).failed_items
    print(json.dumps(out))
    '''
)


@pytest.mark.parametrize("clustering", [True, False], ids=["clustered", "unclustered"])
def test_int32_arguments_reach_the_launch_in_their_host_buffer(plugin, tmp_path, clustering):
    out = run_training_against_cpu(_CHILD, plugin, tmp_path, clustering)
    assert out["failed_items"] == 0
    assert out["kvu"]["devices"] == ["device:KVU:0"]
    # The step ran on the device: no KVU work was placed on the CPU.
    assert "ResourceGather" not in out["cpu_ops"] and "MatMul" not in out["cpu_ops"]
    if clustering:
        assert "KaveroCluster" in out["kvu_ops"], out["kvu_ops"]
        # No argument, nor the size of the ids that the gather's gradient asks for, crosses to
        # the device on its own.
        crossing = [name for name in out["kvu_receives"]
                    if name.split("/")[0] in ("ids", "dense", "k", "cols") or "Size" in name]
        assert crossing == [], out["kvu_receives"]
