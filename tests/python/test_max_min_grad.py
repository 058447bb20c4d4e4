"""KaveroMaxGrad / KaveroMinGrad on KVU against the CPU's tape gradient of tf.maximum /
tf.minimum (kvu_functions.max_min_grad): both operands, broadcasting, reduce_grad on and off,
ties and NaN, and the reduction axes the kernel refuses.
"""
import numpy as np
import pytest

from kvu_tester import kvu  # noqa: F401 (the fixture)
_RNG = np.random.RandomState(9)


def _f32(shape):
    return _RNG.randint(-3, 4, size=shape).astype(np.float32)  # small integers: many ties


# (x shape, y shape, reduce_grad, output_grad_x, axes)
_CASES = [
    ([2, 3], [2, 3], False, True, []),
    ([2, 3], [2, 3], False, False, []),
    ([2, 3], [3], True, False, [0]),
    ([2, 3], [3], True, False, [-2]),       # a negative axis counts from the end
    ([4, 1], [4, 5], True, True, [1]),
    ([2, 1, 3], [3], True, False, [0, 1]),
    ([4], [4], False, True, []),
    ([], [], False, True, []),
    ([2, 3], [3], False, False, []),        # no reduction: grad's shape
    ([2, 3], [3], True, True, []),          # nothing to reduce
]


@pytest.mark.parametrize("op", ["KaveroMaxGrad", "KaveroMinGrad"])
@pytest.mark.parametrize("axes_dtype", ["int32", "int64"])
def test_max_min_grad_equals_the_cpu_tape_gradient(kvu, op, axes_dtype):
    for xs, ys, reduce_grad, grad_x, axes in _CASES:
        x, y = _f32(xs), _f32(ys)
        if x.size:
            x.flat[0] = np.nan
        shape = np.broadcast_shapes(tuple(xs), tuple(ys))
        grad = _RNG.uniform(-1, 1, shape).astype(np.float32)
        got = kvu.call("max_min_grad", op, grad, x, y, reduce_grad, grad_x, axes, axes_dtype)
        assert got[0] == "ok", (xs, ys, got)
        want, value, launched = got[1:]
        what = f"{op} x{xs} y{ys} reduce={reduce_grad} x_grad={grad_x} axes={axes}"
        assert min(launched) > 0, (what, launched)
        if value.size != want.size:
            # Without a reduction the gradient keeps grad's shape: the selection alone.
            with np.errstate(invalid="ignore"):
                to_x = np.broadcast_to(x >= y if op == "KaveroMaxGrad" else x <= y, shape)
            want = np.where(to_x if grad_x else ~to_x, grad, 0.0).astype(np.float32)
        want = want.reshape(value.shape)  # the device keeps the broadcast rank
        assert value.shape == want.shape, (what, value.shape, want.shape)
        np.testing.assert_allclose(value, want, atol=1e-6, err_msg=what)


def test_max_min_grad_refuses_bad_axes(kvu):
    x, y = _f32([2, 3]), _f32([2, 3])
    grad = _f32([2, 3])
    for axes in ([5], [-3]):
        got = kvu.call("max_min_grad", "KaveroMaxGrad", grad, x, y, True, True, axes, "int32")
        assert got[:2] == ["error", "InvalidArgumentError"], got
        assert f"Invalid reduction dimension ({axes[0]} for input with 2 dimension(s)" in got[2]
