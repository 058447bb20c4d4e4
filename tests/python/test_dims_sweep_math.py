"""Elementwise and reduction kernels over None dimensions, each changed in turn (dims_sweep.py
says how): every call runs on the device, equals the CPU, and needs no rescue."""
import pytest

from conftest import one_worker_each
from dims_sweep import row_problems, run_sweep

_ROWS = r'''
def elementwise(x, y):
    return (tf.tanh(x) * y + tf.exp(-x * x) - tf.sigmoid(y) / (1.0 + y * y),
            tf.maximum(x, y) - tf.nn.relu(x - 0.2), tf.where(x > y, x * 3.0, y))


def special(x):
    return tf.math.bessel_i0(x) * 2.0 + 1.0, tf.math.ndtri(tf.sigmoid(x))


def reductions(x):
    return (tf.reduce_sum(x, 0), tf.reduce_mean(x, 1), tf.reduce_max(x, 0),
            tf.reduce_sum(x * x), tf.math.cumsum(x, axis=1))


ROWS = {
    # Both inputs take one shape: two sizes change, not four.
    "elementwise": Row(taped(elementwise), [spec(None, None), spec(None, None)],
                       lambda s, rng: [uniform(rng, s), uniform(rng, s)], base=(5, 7),
                       dtypes=(F32, BF16), kinds=("exp_fwd", "max_fwd")),
    "special": Row(special, [spec(None, 5)], lambda s, rng: [uniform(rng, (s[0], 5))],
                   kinds=("exp_fwd", "erfinv_fwd")),
    "reductions": Row(taped(reductions), [spec(None, None)], lambda s, rng: [uniform(rng, s)],
                      kinds=("reduce_sum_fwd",)),
}
'''

_NAMES = ["elementwise", "elementwise/bf16", "special", "reductions"]


@pytest.fixture(scope="module", params=one_worker_each("dims_sweep_math", ["on", "off"]))
def sweep(request, plugin, tmp_path_factory):
    return run_sweep(_ROWS, plugin, request.param, tmp_path_factory.mktemp("sweep"))


@pytest.mark.parametrize("row", _NAMES)
def test_each_changing_dimension_runs_on_the_device_and_equals_cpu(sweep, row):
    assert row_problems(sweep[row]) == []
