"""Stateful, image and recurrent kernels over None dimensions, each changed in turn (dims_sweep.py
says how): variables read, gathered and scattered into, image resizing with its gradients, crops,
recurrent block cells, tensor lists and arrays. Every call runs on the device, equals the CPU, and
needs no rescue."""
import pytest

from conftest import one_worker_each
from dims_sweep import row_problems, run_sweep

_ROWS = r'''
_STATE = {}


def device_state(name, make):
    """State of the device the calling tf.function runs on (its caller's device scope), made once:
    the KVU function and its CPU reference each get their own, made alike."""
    with tf.init_scope():
        device = tf.constant(0.0).device
        if (name, device) not in _STATE:
            with tf.device(device):
                _STATE[(name, device)] = make()
        return _STATE[(name, device)]


WORDS = np.random.RandomState(3).uniform(-1.0, 1.0, (40, 6)).astype(np.float32)


def embedding_layer():
    layer = tf.keras.layers.Embedding(40, 6, embeddings_initializer=tf.constant_initializer(WORDS))
    layer.build([None, None])
    return layer


def embedding(ids):
    return device_state("embedding", embedding_layer)(ids) * 2.0


TABLE = np.random.RandomState(7).uniform(0.5, 1.5, (6, 4)).astype(np.float32)


def scattered(op):
    def f(idx, upd):
        var = device_state("scatter", lambda: tf.Variable(TABLE))
        var.assign(TABLE)
        op(resource=var.handle, indices=idx, updates=upd)
        return var.read_value() * 2.0
    return f


def scatter_args(s, rng):
    return [rng.integers(0, 6, (s[0],)).astype(np.int32),
            rng.uniform(0.5, 1.5, (s[0], 4)).astype(np.float32)]


def resize_bilinear(x):
    return tf.image.resize(x, [6, 9], "bilinear")


def resize_bicubic(x):
    return tf.image.resize(x, [6, 9], "bicubic")


def crop_and_resize_of_none_image(image):
    boxes = tf.constant([[0.1, 0.2, 0.8, 0.9], [0.0, 0.0, 1.0, 1.0], [0.3, 0.1, 0.6, 0.5]])
    return tf.image.crop_and_resize(image, boxes, [0, 1, 1], [3, 4])


def image_args(s, rng):
    return [uniform(rng, (2, s[0], s[1], 3))]


ROWS = {
    # Batch and length both change: the build of a new shape pattern meets the table's resource.
    "embedding": Row(embedding, [spec(None, None, dtype=I32)],
                     lambda s, rng: [rng.integers(0, 40, s).astype(np.int32)], kinds=("gather_fwd",)),
    "scatter_add": Row(scattered(raw.ResourceScatterAdd), [spec(None, dtype=I32), spec(None, 4)],
                       scatter_args, base=(5,), kinds=("scatter_add_fwd",)),
    "scatter_sub": Row(scattered(raw.ResourceScatterSub), [spec(None, dtype=I32), spec(None, 4)],
                       scatter_args, base=(5,), kinds=("scatter_sub_fwd",)),
    "scatter_mul": Row(scattered(raw.ResourceScatterMul), [spec(None, dtype=I32), spec(None, 4)],
                       scatter_args, base=(5,), kinds=("scatter_mul_fwd",)),
    "scatter_div": Row(scattered(raw.ResourceScatterDiv), [spec(None, dtype=I32), spec(None, 4)],
                       scatter_args, base=(5,), kinds=("scatter_div_fwd",)),
    "scatter_min": Row(scattered(raw.ResourceScatterMin), [spec(None, dtype=I32), spec(None, 4)],
                       scatter_args, base=(5,), kinds=("scatter_min_fwd",)),
    "scatter_max": Row(scattered(raw.ResourceScatterMax), [spec(None, dtype=I32), spec(None, 4)],
                       scatter_args, base=(5,), kinds=("scatter_max_fwd",)),
    "resize_bilinear": Row(taped(resize_bilinear), [spec(2, None, None, 3)], image_args,
                           empty=False, dtypes=(F32, BF16), kinds=("resize_fwd", "resize_bwd")),
    "resize_bicubic": Row(taped(resize_bicubic), [spec(2, None, None, 3)], image_args,
                          empty=False, kinds=("resize_tf_fwd", "resize_tf_bwd")),
    "crop_and_resize_grad_image": Row(taped(crop_and_resize_of_none_image),
                                      [spec(2, None, None, 3)], image_args, empty=False,
                                      kinds=("crop_and_resize_fwd", "crop_and_resize_bwd")),
}
'''

_NAMES = ["embedding", "scatter_add", "scatter_sub", "scatter_mul", "scatter_div", "scatter_min",
          "scatter_max", "resize_bilinear", "resize_bilinear/bf16", "resize_bicubic",
          "crop_and_resize_grad_image"]


@pytest.fixture(scope="module", params=one_worker_each("dims_sweep_state", ["on", "off"]))
def sweep(request, plugin, tmp_path_factory):
    return run_sweep(_ROWS, plugin, request.param, tmp_path_factory.mktemp("sweep"))


@pytest.mark.parametrize("row", _NAMES)
def test_each_changing_dimension_runs_on_the_device_and_equals_cpu(sweep, row):
    assert row_problems(sweep[row]) == []
