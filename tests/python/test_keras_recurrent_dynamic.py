"""Keras LSTM and GRU layers trained on KVU over a None batch and time axis, compared with the
same training on the CPU: the per-step losses and the final weights agree, every step ran on
the device, and nothing was moved to the CPU (soft placement off, the CPU runtime fallback off,
the fallback log empty). One custom training loop per layer changes both sizes from call to
call; one model.fit of Embedding(mask_zero=True) + LSTM or GRU reads a padded_batch dataset whose
batches are padded to their own longest sequence, the last one partial."""
import json
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, os, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    layer_of = {"lstm": tf.keras.layers.LSTM, "gru": tf.keras.layers.GRU}


    def fixed_weights(model, seed):
        init = np.random.RandomState(seed)
        model.set_weights([init.uniform(-0.4, 0.4, size=w.shape).astype(np.float32)
                           for w in model.get_weights()])


    def loop_training(kind, device):
        """Losses of SGD steps over batches whose batch and time sizes change, and the weights
        they leave."""
        with tf.device(CPU):
            model = tf.keras.Sequential()
        with tf.device(device):
            model.add(tf.keras.Input((None, 3)))
            model.add(layer_of[kind](4))
            model.add(tf.keras.layers.Dense(1))
            fixed_weights(model, 5)

            @tf.function(input_signature=[tf.TensorSpec([None, None, 3]),
                                          tf.TensorSpec([None, 1])])
            def step(x, y):
                with tf.GradientTape() as tape:
                    loss = tf.reduce_mean(tf.square(model(x, training=True) - y))
                grads = tape.gradient(loss, model.trainable_variables)
                for v, g in zip(model.trainable_variables, grads):
                    v.assign_sub(0.2 * g)
                return loss

            rng = np.random.RandomState(8)
            losses = []
            for batch, time in [(5, 6), (1, 2), (4, 9), (5, 6), (2, 1), (5, 7)]:
                x = rng.uniform(-1, 1, (batch, time, 3)).astype(np.float32)
                y = rng.uniform(-1, 1, (batch, 1)).astype(np.float32)
                losses.append(float(step(tf.constant(x), tf.constant(y))))
        return losses, [w.tolist() for w in model.get_weights()]


    def padded_dataset():
        rng = np.random.RandomState(2)
        seqs = [rng.randint(1, 9, rng.randint(1, 8)).astype(np.int32) for _ in range(10)]
        labels = [np.float32(s.sum() % 2) for s in seqs]
        ds = tf.data.Dataset.from_generator(
            lambda: zip(seqs, labels),
            output_signature=(tf.TensorSpec([None], tf.int32), tf.TensorSpec([], tf.float32)))
        return ds.padded_batch(4).map(lambda s, l: (s, tf.reshape(l, [-1, 1])))


    def fit_training(kind, device):
        """model.fit's per-batch losses over the padded batches, and the weights it leaves."""
        with tf.device(CPU):
            model = tf.keras.Sequential()
        with tf.device(device):
            model.add(tf.keras.Input((None,), dtype=tf.int32))
            model.add(tf.keras.layers.Embedding(10, 3, mask_zero=True))
            model.add(layer_of[kind](4))
            model.add(tf.keras.layers.Dense(1, activation="sigmoid"))
            fixed_weights(model, 9)
        with tf.device(CPU):
            optimizer = tf.keras.optimizers.SGD(0.3)
            optimizer.iterations  # made here, on the CPU
            model.compile(optimizer=optimizer, loss="binary_crossentropy")

        class Losses(tf.keras.callbacks.Callback):
            seen = []

            def on_train_batch_end(self, batch, logs=None):
                self.seen.append(float(logs["loss"]))

        losses = Losses()
        losses.seen = []
        model.fit(padded_dataset(), epochs=2, shuffle=False, verbose=0, callbacks=[losses])
        return losses.seen, [w.tolist() for w in model.get_weights()]


    results = {}
    for name, train in [("loop", loop_training), ("fit", fit_training)]:
        for kind in ("lstm", "gru"):
            before = device_counters(sys.argv[2])
            got = train(kind, KVU)
            after = device_counters(sys.argv[2])
            want = train(kind, CPU)
            results[f"{name}/{kind}"] = {"kvu": got, "cpu": want,
                                         "launches": after.launches - before.launches,
                                         "failed_items": after.failed_items - before.failed_items}
    with open(os.environ["TF_KVU_FALLBACK_LOG"], "a"):
        pass
    results["fallback_log"] = open(os.environ["TF_KVU_FALLBACK_LOG"]).read()[:2000]
    print(json.dumps(results))
    '''
)

_TELLS = ("Delegating cluster to CPU", "Computation on KVU failed", "falling back to CPU",
          "Falling back to CPU", "[kvusim] W")


@pytest.fixture(scope="module")
def trained(plugin, tmp_path_factory):
    cwd = tmp_path_factory.mktemp("keras_recurrent")
    env = {"TF_CPU_RUNTIME_FALLBACK": "off", "TF_KVU_FALLBACK_LOG": str(cwd / "fallback.log"),
           "TF_CPP_MIN_LOG_LEVEL": "0"}
    out = run_python(_CHILD, plugin, runtime_path(), env=env, cwd=cwd, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    told = [line for line in out.stderr.splitlines() if any(t in line for t in _TELLS)]
    return json.loads(out.stdout.strip().splitlines()[-1]), told


def test_nothing_was_moved_to_the_cpu(trained):
    results, told = trained
    assert told == []
    assert results["fallback_log"] == ""


@pytest.mark.parametrize("case", ["loop/lstm", "loop/gru", "fit/lstm", "fit/gru"])
def test_training_on_the_device_equals_the_cpu(trained, case):
    import numpy as np

    result = trained[0][case]
    assert result["launches"] > 0 and result["failed_items"] == 0
    (got_losses, got_weights), (want_losses, want_weights) = result["kvu"], result["cpu"]
    assert len(got_losses) == len(want_losses) and len(want_losses) >= 6
    np.testing.assert_allclose(got_losses, want_losses, rtol=1e-4, atol=1e-5)
    for got, want in zip(got_weights, want_weights):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
