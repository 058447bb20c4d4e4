"""A serving function over a [None, None] signature whose cluster folds constants from its input's
shape: positions gathered from a table, a float scale and a reshape target. Every new (batch,
length) pair compiles the same cluster again with other folded values, from host kernels kept
from the compilations before; each call, pairs seen before included, equals TensorFlow's CPU
kernels bit for bit."""
import json
import textwrap

from conftest import plugin_path, run_python

_BODY = textwrap.dedent(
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
        ours, theirs = kvu(ids).numpy(), cpu(ids).numpy()
        results.append([ours.shape == theirs.shape and ours.tobytes() == theirs.tobytes(),
                        ours.tolist(), theirs.tolist()])
    print(json.dumps(results))
    """
)


def test_each_signature_folds_its_own_constants(tmp_path):
    done = run_python(_BODY, plugin_path(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-4000:]
    results = json.loads(done.stdout.strip().splitlines()[-1])
    for same, ours, theirs in results:
        assert same, (ours, theirs)
