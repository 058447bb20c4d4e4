"""The device's LAMB ops, "KaveroResourceApplyLAMB" and "KaveroSparseResourceApplyLAMB", on
"/device:KVU:0" through the op library's wrappers, against a NumPy transcription of the update:
bias corrections as factors, epsilon squared under the root, weight decay before the trust
ratio, ratio 1 where a norm is zero; the sparse op updates the named rows only."""
import json

import numpy as np
import pytest

from conftest import assert_bfloat16_within, to_bfloat16
from kvu_tester import kernel_def
from kvu_tester import kvu  # noqa: F401 (the fixture)

_HYPER = {"beta1_correction": 1.5, "beta2_correction": 2.0, "lr": 0.1, "weight_decay_rate": 0.01,
          "beta1": 0.9, "beta2": 0.99, "epsilon": 0.03}
_RNG = np.random.RandomState(11)
_VAR = _RNG.uniform(-1, 1, size=(4, 3)).astype(np.float32)
_M = _RNG.uniform(-1, 1, size=(4, 3)).astype(np.float32)
_V = _RNG.uniform(0, 1, size=(4, 3)).astype(np.float32)
_GRAD = _RNG.uniform(-1, 1, size=(4, 3)).astype(np.float32)


def _lamb(var, m, v, grad, h, use_weight_decay=True, do_layer_adaptation=True):
    var, m, v, grad = (np.float64(x) for x in (var, m, v, grad))
    m_new = h["beta1"] * m + (1 - h["beta1"]) * grad
    v_new = h["beta2"] * v + (1 - h["beta2"]) * grad * grad
    update = (m_new * h["beta1_correction"]) / np.sqrt(
        v_new * h["beta2_correction"] + h["epsilon"] ** 2)
    if use_weight_decay:
        update = update + h["weight_decay_rate"] * var
    ratio = 1.0
    w_norm, u_norm = np.linalg.norm(var), np.linalg.norm(update)
    if do_layer_adaptation and w_norm > 0 and u_norm > 0:
        ratio = w_norm / u_norm
    return [var - ratio * h["lr"] * update, m_new, v_new]


def _lamb_bfloat16(var, m, v, grad, h, use_weight_decay=True, do_layer_adaptation=True):
    """The update from bfloat16-rounded inputs, computed exactly, with each result's rounding
    scale (see assert_bfloat16_within) for a device that rounds every node's result: each
    node adds its result's magnitude, and its operands' scales reach it through its
    derivatives. Sums of n terms may round after each addition: n - 1 roundings of the sum."""
    var, m, v, grad = (np.float64(to_bfloat16(x)) for x in (var, m, v, grad))
    h = {k: float(to_bfloat16(x)) for k, x in h.items()}
    a = np.abs
    b1, b2 = h["beta1"], h["beta2"]
    m_new = b1 * m + (1 - b1) * grad
    s_m = a(b1 * m) + a(1 - b1) * a(grad) * 2 + a(m_new)
    g2 = grad * grad
    v_new = b2 * v + (1 - b2) * g2
    s_v = a(b2 * v) + a(1 - b2) * g2 * 3 + a(v_new)
    m_hat, s_mh = m_new * h["beta1_correction"], (s_m + a(m_new)) * h["beta1_correction"]
    v_hat, s_vh = v_new * h["beta2_correction"], (s_v + a(v_new)) * h["beta2_correction"]
    den = v_hat + h["epsilon"] ** 2
    s_den = s_vh + h["epsilon"] ** 2 + den
    r = 1 / np.sqrt(den)
    s_r = s_den * r / (2 * den) + r
    update = m_hat * r
    s_up = s_mh * r + a(m_hat) * s_r + a(update)
    if use_weight_decay:
        decay = h["weight_decay_rate"] * var
        update = update + decay
        s_up = s_up + a(decay) + a(update)
    ratio, s_ratio = 1.0, 0.0
    w_norm, u_norm = np.linalg.norm(var), np.linalg.norm(update)
    if do_layer_adaptation and w_norm > 0 and u_norm > 0:
        n = var.size
        s_w = (n * w_norm ** 2) / (2 * w_norm) + w_norm
        s_u = (np.sum(2 * a(update) * s_up) + n * u_norm ** 2) / (2 * u_norm) + u_norm
        ratio = w_norm / u_norm
        s_ratio = s_w / u_norm + w_norm * s_u / u_norm ** 2 + ratio
    lr = h["lr"]
    step = ratio * lr * update
    s_step = (s_ratio * lr + ratio * lr) * a(update) + ratio * lr * s_up + a(step)
    var_new = var - step
    return [var_new, m_new, v_new], [s_step + a(var_new), s_m, s_v]


_DENSE = {
    "defaults": (_VAR, _M, _V, _GRAD, _HYPER, {}),
    "no_adaptation": (_VAR, _M, _V, _GRAD, _HYPER, {"do_layer_adaptation": False}),
    "no_weight_decay": (_VAR, _M, _V, _GRAD, _HYPER, {"use_weight_decay": False}),
    # A zero variable has norm 0: the ratio is 1.
    "zero_var": (np.zeros_like(_VAR), _M, _V, _GRAD, _HYPER, {}),
    # Only weight decay moves the variable: ratio |var| / |rate var|, so var - lr var.
    "decay_only": (_VAR, np.zeros_like(_M), np.zeros_like(_V), np.zeros_like(_GRAD), _HYPER, {}),
}


def _assert_lamb_step(values, dtype, inputs, hyper, attrs, name):
    if dtype == "float32":
        for got, exp, slot in zip(values, _lamb(*inputs, hyper, **attrs), ("var", "m", "v")):
            np.testing.assert_allclose(got, exp, rtol=2e-5, atol=1e-6, err_msg=f"{name}: {slot}")
        return
    want, scales = _lamb_bfloat16(*inputs, hyper, **attrs)
    for got, exp, scale, slot in zip(values, want, scales, ("var", "m", "v")):
        assert_bfloat16_within(got, exp, scale, err_msg=f"{name}: {slot}")


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
def test_dense_lamb_step_matches_the_formula(kvu, dtype):
    for name, (var, m, v, grad, hyper, attrs) in _DENSE.items():
        out = kvu.call("lamb_step", dtype, var.tolist(), m.tolist(), v.tolist(), grad.tolist(),
                       hyper, attrs)
        assert "error" not in out, (name, out)
        assert min(out["launched"]) > 0, (name, out["launched"])
        _assert_lamb_step(out["values"], dtype, (var, m, v, grad), hyper, attrs, name)
    decay = _lamb(_VAR, 0 * _M, 0 * _V, 0 * _GRAD, _HYPER)[0]
    np.testing.assert_allclose(decay, _VAR * (1 - _HYPER["lr"]), rtol=1e-6)


def test_epsilon_enters_squared_under_the_root(kvu):
    # m_new beta1_correction = 1 and v_new beta2_correction = 0.0016: the update is
    # 1 / sqrt(0.0016 + 0.03^2) = 20, so var moves by lr * 20 = 2.
    hyper = dict(_HYPER, beta1=0.0, beta2=0.0, beta1_correction=1.0, beta2_correction=1.0)
    out = kvu.call("lamb_step", "float32", [[5.0]], [[0.0]], [[0.0]], [[0.04]], hyper,
                   {"use_weight_decay": False, "do_layer_adaptation": False})
    grad_update = 0.04 / np.sqrt(0.0016 + 0.0009)
    np.testing.assert_allclose(out["values"][0], [[5.0 - 0.1 * grad_update]], rtol=1e-6)
    np.testing.assert_allclose(out["values"][0], [[4.92]], rtol=1e-6)


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
@pytest.mark.parametrize("index_type", ["int32", "int64"])
def test_sparse_lamb_updates_the_named_rows(kvu, dtype, index_type):
    rows = [3, 0]
    grad = _GRAD[:2]
    out = kvu.call("lamb_step", dtype, _VAR.tolist(), _M.tolist(), _V.tolist(), grad.tolist(),
                   _HYPER, {}, rows, index_type)
    assert "error" not in out, out
    assert min(out["launched"]) > 0, out["launched"]
    _assert_lamb_step([np.asarray(x)[rows] for x in out["values"]], dtype,
                      (_VAR[rows], _M[rows], _V[rows], grad), _HYPER, {}, "sparse")
    for got, start, slot in zip(out["values"], (_VAR, _M, _V), ("var", "m", "v")):
        got = np.asarray(got)
        # Rows 1 and 2 were not named: exactly their stored values.
        stored = np.float32(start[[1, 2]])
        if dtype == "bfloat16":
            stored = to_bfloat16(stored)
        np.testing.assert_array_equal(got[[1, 2]], stored, err_msg=slot)


def test_a_vector_learning_rate_fails(kvu):
    hyper = dict(_HYPER, lr=[0.1, 0.2])
    out = kvu.call("lamb_step", "float32", _VAR.tolist(), _M.tolist(), _V.tolist(),
                   _GRAD.tolist(), hyper, {})
    assert out["error"][0] == "InvalidArgumentError", out


def test_registered_lamb_kernels(kvu):
    ops = ["KaveroResourceApplyLAMB", "KaveroSparseResourceApplyLAMB"]
    found = kvu.call("registered_kvu_kernels", ops)
    for op in ops:
        want = [kernel_def(op, [("T", [t])], ["var", "m", "v"])
                for t in ("DT_FLOAT", "DT_BFLOAT16")]
        assert sorted(json.dumps(d, sort_keys=True) for d in found[op]) == sorted(
            json.dumps(d, sort_keys=True) for d in want), (op, found[op])
