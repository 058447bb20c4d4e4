"""A serving function over a [None, None] signature whose cluster folds constants from its input's
shape: positions gathered from a table, a float scale and a reshape target. Every new (batch,
length) pair compiles the same cluster again with other folded values, from host kernels kept
from the compilations before; each call, pairs seen before included, equals TensorFlow's CPU
kernels bit for bit."""
import json
import textwrap

from conftest import COUNTERS_PRELUDE, plugin_path, run_python, runtime_path

_BODY = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(5)
    table = rng.standard_normal([16, 4]).astype(np.float32)

    def make(device):
        @tf.function(input_signature=[tf.TensorSpec([None, None], tf.int32)])
        def serve(ids):
            with tf.device(device):
                shape = tf.shape(ids)
                length = shape[1]
                positions = tf.broadcast_to(tf.range(length), shape)
                x = tf.gather(tf.constant(table), ids) + tf.gather(tf.constant(table), positions)
                scale = tf.math.rsqrt(tf.cast(length * 4, tf.float32))
                flat = tf.reshape(x, [shape[0], length * 4]) * scale
                return flat * tf.cast(tf.range(length * 4), tf.float32)
        return serve

    kvu, cpu = make("/device:KVU:0"), make("/device:CPU:0")
    results = []
    for batch, length in [(1, 5), (2, 3), (1, 5), (3, 7), (2, 3)]:
        ids = tf.constant(rng.integers(0, 16, (batch, length)).astype(np.int32))
        before = device_counters(sys.argv[2]).launches
        got = kvu(ids)
        launched = device_counters(sys.argv[2]).launches - before
        ours, theirs = got.numpy(), cpu(ids).numpy()
        results.append([ours.shape == theirs.shape and ours.tobytes() == theirs.tobytes(),
                        ours.tolist(), theirs.tolist(), got.device, launched])
    print(json.dumps(results))
    """
)


def test_each_signature_folds_its_own_constants(tmp_path):
    # The host fallback off: a cluster the device failed would raise, not run on the CPU.
    done = run_python(_BODY, plugin_path(), runtime_path(), cwd=tmp_path,
                      env={"TF_CPU_RUNTIME_FALLBACK": "off"})
    assert done.returncode == 0, done.stderr[-4000:]
    results = json.loads(done.stdout.strip().splitlines()[-1])
    for same, ours, theirs, device, launched in results:
        assert same, (ours, theirs)
        assert device.endswith("device:KVU:0") and launched > 0, (device, launched)
