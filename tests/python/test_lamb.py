"""The device's LAMB ops, "KaveroResourceApplyLAMB" and "KaveroSparseResourceApplyLAMB", on
"/device:KVU:0" through the op library's wrappers, against a NumPy transcription of the update:
bias corrections as factors, epsilon squared under the root, weight decay before the trust
ratio, ratio 1 where a norm is zero; the sparse op updates the named rows only."""
import json

import numpy as np
import pytest

from kvu_tester import kernel_def
from kvu_tester import kvu  # noqa: F401 (the fixture)

_HYPER = {"beta1_correction": 1.5, "beta2_correction": 2.0, "lr": 0.1, "weight_decay_rate": 0.01,
          "beta1": 0.9, "beta2": 0.99, "epsilon": 0.03}
_RNG = np.random.RandomState(11)
_VAR = _RNG.uniform(-1, 1, size=(4, 3)).astype(np.float32)
_M = _RNG.uniform(-1, 1, size=(4, 3)).astype(np.float32)
_V = _RNG.uniform(0, 1, size=(4, 3)).astype(np.float32)
_GRAD = _RNG.uniform(-1, 1, size=(4, 3)).astype(np.float32)


def _to_bfloat16(x):
    """float32 values rounded to bfloat16 (nearest, ties to even), as float32."""
    bits = np.asarray(x, np.float32).view(np.uint32)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32)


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


_DENSE = {
    "defaults": (_VAR, _M, _V, _GRAD, _HYPER, {}),
    "no_adaptation": (_VAR, _M, _V, _GRAD, _HYPER, {"do_layer_adaptation": False}),
    "no_weight_decay": (_VAR, _M, _V, _GRAD, _HYPER, {"use_weight_decay": False}),
    # A zero variable has norm 0: the ratio is 1.
    "zero_var": (np.zeros_like(_VAR), _M, _V, _GRAD, _HYPER, {}),
    # Only weight decay moves the variable: ratio |var| / |rate var|, so var - lr var.
    "decay_only": (_VAR, np.zeros_like(_M), np.zeros_like(_V), np.zeros_like(_GRAD), _HYPER, {}),
}


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
def test_dense_lamb_step_matches_the_formula(kvu, dtype):
    tol = {"float32": dict(rtol=2e-5, atol=1e-6), "bfloat16": dict(rtol=3e-2, atol=3e-2)}[dtype]
    for name, (var, m, v, grad, hyper, attrs) in _DENSE.items():
        out = kvu.call("lamb_step", dtype, var.tolist(), m.tolist(), v.tolist(), grad.tolist(),
                       hyper, attrs)
        assert "error" not in out, (name, out)
        assert min(out["launched"]) > 0, (name, out["launched"])
        want = _lamb(var, m, v, grad, hyper, **attrs)
        for got, exp, slot in zip(out["values"], want, ("var", "m", "v")):
            np.testing.assert_allclose(got, exp, err_msg=f"{name}: {slot}", **tol)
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
    want = _lamb(_VAR[rows], _M[rows], _V[rows], grad, _HYPER)
    tol = {"float32": dict(rtol=2e-5, atol=1e-6), "bfloat16": dict(rtol=3e-2, atol=3e-2)}[dtype]
    for got, exp, start, slot in zip(out["values"], want, (_VAR, _M, _V), ("var", "m", "v")):
        got = np.asarray(got)
        np.testing.assert_allclose(got[rows], exp, err_msg=slot, **tol)
        # Rows 1 and 2 were not named: exactly their stored values.
        stored = np.float32(start[[1, 2]])
        if dtype == "bfloat16":
            stored = _to_bfloat16(stored)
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
