"""Optimizer-apply ops on "/device:KVU:0" update their variables in place like the CPU does.

- Every dense optimizer op served on KVU (gradient descent, Adam plain and Nesterov, AdaMax,
  AMSGrad, AddSign, PowerSign, Adadelta, Adagrad with and without slot updates, Adagrad V2,
  proximal Adagrad with and without l1, FTRL with the square-root and the general power and
  with shrinkage, RMSProp plain and centered, classic and Keras momentum plain and Nesterov): a few steps on KVU equal the same steps on the CPU, for float32 and
  bfloat16.
- Wrong shapes, a non-scalar hyper-parameter, an unassigned variable and the scaled FTRL form
  (not served) fail the op with
  TensorFlow's error kinds and leave the variables unchanged.
- A small Keras model trained under the KVU device scope (soft placement on) reports the
  losses of the same training on the CPU.
- The "KVU" kernels of the optimizer ops, their type constraints and host-memory arguments,
  equal their table.

Every scenario runs in a fresh interpreter: device creation is process-wide.
"""
import json
import textwrap

import numpy as np
import pytest

from test_variables_road import _kernel, _run

_F, _BF = "DT_FLOAT", "DT_BFLOAT16"


@pytest.fixture(scope="module")
def kvu(plugin):
    count = _run(plugin, 'print(json.dumps(len(tf.config.list_physical_devices("KVU"))))')
    if count == 0:
        pytest.skip("no KVU device in this build")
    return plugin


# name -> (raw op, variable names, hyper-parameters in call order, attributes)
_CASES = {
    "gradient_descent": ("ResourceApplyGradientDescent", ["var"], {"alpha": 0.1}, {}),
    "adam": ("ResourceApplyAdam", ["var", "m", "v"],
             {"beta1_power": 0.9, "beta2_power": 0.98, "lr": 0.1, "beta1": 0.9,
              "beta2": 0.99, "epsilon": 1e-7}, {"use_nesterov": False}),
    "adam_nesterov": ("ResourceApplyAdam", ["var", "m", "v"],
                      {"beta1_power": 0.81, "beta2_power": 0.96, "lr": 0.05, "beta1": 0.9,
                       "beta2": 0.98, "epsilon": 0.1}, {"use_nesterov": True}),
    "momentum": ("ResourceApplyMomentum", ["var", "accum"], {"lr": 0.1, "momentum": 0.9},
                 {"use_nesterov": False}),
    "momentum_nesterov": ("ResourceApplyMomentum", ["var", "accum"],
                          {"lr": 0.1, "momentum": 0.5}, {"use_nesterov": True}),
    "keras_momentum": ("ResourceApplyKerasMomentum", ["var", "accum"],
                       {"lr": 0.1, "momentum": 0.9}, {"use_nesterov": False}),
    "keras_momentum_nesterov": ("ResourceApplyKerasMomentum", ["var", "accum"],
                                {"lr": 0.2, "momentum": 0.7}, {"use_nesterov": True}),
    "adamax": ("ResourceApplyAdaMax", ["var", "m", "v"],
               {"beta1_power": 0.9, "lr": 0.1, "beta1": 0.9, "beta2": 0.99, "epsilon": 1e-3},
               {}),
    "amsgrad": ("ResourceApplyAdamWithAmsgrad", ["var", "m", "v", "vhat"],
                {"beta1_power": 0.9, "beta2_power": 0.98, "lr": 0.1, "beta1": 0.9,
                 "beta2": 0.99, "epsilon": 0.01}, {}),
    "add_sign": ("ResourceApplyAddSign", ["var", "m"],
                 {"lr": 0.1, "alpha": 1.0, "sign_decay": 0.5, "beta": 0.9}, {}),
    "power_sign": ("ResourceApplyPowerSign", ["var", "m"],
                   {"lr": 0.1, "logbase": 0.7, "sign_decay": 0.5, "beta": 0.9}, {}),
    "adadelta": ("ResourceApplyAdadelta", ["var", "accum", "accum_update"],
                 {"lr": 1.0, "rho": 0.9, "epsilon": 1e-2}, {}),
    "adagrad": ("ResourceApplyAdagrad", ["var", "accum"], {"lr": 0.1},
                {"update_slots": True}),
    "adagrad_fixed_slots": ("ResourceApplyAdagrad", ["var", "accum"], {"lr": 0.1},
                            {"update_slots": False}),
    "adagrad_v2": ("ResourceApplyAdagradV2", ["var", "accum"], {"lr": 0.1, "epsilon": 0.01},
                   {"update_slots": True}),
    "proximal_adagrad": ("ResourceApplyProximalAdagrad", ["var", "accum"],
                         {"lr": 0.5, "l1": 0.05, "l2": 0.1}, {}),
    "proximal_adagrad_no_l1": ("ResourceApplyProximalAdagrad", ["var", "accum"],
                               {"lr": 0.5, "l1": 0.0, "l2": 0.1}, {}),
    "rmsprop": ("ResourceApplyRMSProp", ["var", "ms", "mom"],
                {"lr": 0.1, "rho": 0.9, "momentum": 0.5, "epsilon": 1e-3}, {}),
    "centered_rmsprop": ("ResourceApplyCenteredRMSProp", ["var", "mg", "ms", "mom"],
                         {"lr": 0.1, "rho": 0.9, "momentum": 0.5, "epsilon": 1e-3}, {}),
    "ftrl": ("ResourceApplyFtrl", ["var", "accum", "linear"],
             {"lr": 0.1, "l1": 0.01, "l2": 0.02, "lr_power": -0.5}, {}),
    "ftrl_power": ("ResourceApplyFtrl", ["var", "accum", "linear"],
                   {"lr": 0.1, "l1": 0.01, "l2": 0.02, "lr_power": -0.3}, {}),
    "ftrl_v2": ("ResourceApplyFtrlV2", ["var", "accum", "linear"],
                {"lr": 0.1, "l1": 0.01, "l2": 0.02, "l2_shrinkage": 0.3, "lr_power": -0.5}, {}),
}

_STEPS = """
CASES = %s
def steps(device, dtype, case, compute=None):
    # compute: the type the steps run in, after every value was rounded to dtype (the CPU
    # lacks bfloat16 kernels of several of these ops).
    compute = compute or dtype
    def const(x):
        return tf.cast(tf.constant(x, dtype), compute)
    op, names, hyper, attrs = CASES[case]
    start = {"var": [[1.0, -2.0, 3.0], [0.5, 0.25, -4.0]], "m": [[0.1, 0.2, -0.3], [0.0, 1.0, 2.0]],
             "v": [[0.5, 0.1, 0.2], [1.0, 0.0, 3.0]], "accum": [[0.3, 0.1, 0.2], [1.0, 2.0, 0.5]],
             "vhat": [[0.6, 0.0, 0.1], [2.0, 0.5, 1.0]],
             "accum_update": [[0.2, 0.4, 0.1], [0.0, 1.0, 0.3]],
             "ms": [[0.5, 0.6, 0.7], [1.0, 2.0, 0.9]], "mom": [[0.1, -0.3, 0.0], [0.2, 0.5, -1.0]],
             "mg": [[0.1, -0.2, 0.3], [0.0, 0.5, -0.4]],
             "linear": [[0.5, -1.0, 0.0], [2.0, -0.2, 0.05]]}
    grads = [[[0.5, -1.0, 2.0], [0.0, 3.0, -0.25]], [[-0.5, 0.75, 1.0], [2.0, -1.0, 0.5]],
             [[1.5, 0.0, -2.0], [0.25, 0.5, 1.0]]]
    with tf.device(device):
        vs = {n: tf.Variable(const(start[n])) for n in names}
        for g in grads:
            args = {n: vs[n].handle for n in names}
            args.update({k: const(x) for k, x in hyper.items()})
            args["delta" if op == "ResourceApplyGradientDescent" else "grad"] = const(g)
            args.update(attrs)
            getattr(tf.raw_ops, op)(**args)
        return {n: val(vs[n].read_value()) for n in names}, vs[names[0]].handle.device
"""


def test_optimizer_steps_on_kvu_equal_cpu(kvu):
    out = _run(kvu, (_STEPS % repr(_CASES)) + textwrap.dedent("""
    result = {}
    for case in CASES:
        for dtype in (tf.float32, tf.bfloat16):
            kvu_vals, where = steps(KVU, dtype, case)
            cpu_vals, _ = steps(CPU, dtype, case, compute=tf.float32)
            result[case + "/" + dtype.name] = [kvu_vals, cpu_vals, where]
    print(json.dumps(result))
    """))
    for key, (got, want, where) in sorted(out.items()):
        assert "KVU:0" in where, key
        assert sorted(got) == sorted(want), key
        tol = 2e-2 if key.endswith("bfloat16") else 1e-5
        for name in want:
            # bfloat16 rounds every node's result: cancellations lose digits relative to the
            # largest value of the slot, not to each element.
            scale = max(1.0, float(np.max(np.abs(want[name])))) if tol > 1e-3 else 1.0
            np.testing.assert_allclose(got[name], want[name], rtol=tol, atol=tol * scale,
                                       err_msg=key + " " + name)
        # The update did something: a kernel that leaves the variable alone must not pass.
        assert got["var"] != [[1.0, -2.0, 3.0], [0.5, 0.25, -4.0]], key


def test_failing_updates_report_and_leave_variables_unchanged(kvu):
    out = _run(kvu, """
    result = {}
    with tf.device(KVU):
        var = tf.Variable([[1.0, 2.0], [3.0, 4.0]])
        accum = tf.Variable([1.0, 2.0])
        unset = tf.Variable(tf.zeros([2, 2]))
        calls = {
            "delta_shape": lambda: tf.raw_ops.ResourceApplyGradientDescent(
                var=var.handle, alpha=0.5, delta=tf.ones([2])),
            "alpha_rank": lambda: tf.raw_ops.ResourceApplyGradientDescent(
                var=var.handle, alpha=tf.constant([0.5]), delta=tf.ones([2, 2])),
            "slot_shape": lambda: tf.raw_ops.ResourceApplyKerasMomentum(
                var=var.handle, accum=accum.handle, lr=0.1, grad=tf.ones([2, 2]), momentum=0.9),
            "adam_grad_shape": lambda: tf.raw_ops.ResourceApplyAdam(
                var=var.handle, m=var.handle, v=var.handle, beta1_power=0.9, beta2_power=0.9,
                lr=0.1, beta1=0.9, beta2=0.9, epsilon=0.1, grad=tf.ones([4])),
        }
        for name, call in calls.items():
            result[name] = attempt(call)
        # The scaled FTRL form is refused rather than computed with the plain formula.
        result["ftrl_scaled"] = attempt(lambda: tf.raw_ops.ResourceApplyFtrlV2(
            var=var.handle, accum=var.handle, linear=var.handle, grad=tf.ones([2, 2]), lr=0.1,
            l1=0.0, l2=0.0, l2_shrinkage=0.0, lr_power=-0.5, multiply_linear_by_lr=True))
        # A handle that no assignment ever reached.
        fresh = tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[2, 2], shared_name="never_set")
        result["unassigned"] = attempt(lambda: tf.raw_ops.ResourceApplyGradientDescent(
            var=fresh, alpha=0.5, delta=tf.ones([2, 2])))
    result["var"] = val(var.read_value())
    result["accum"] = val(accum.read_value())
    print(json.dumps(result))
    """)
    assert out["delta_shape"][:2] == ["error", "InvalidArgumentError"]
    assert "var and delta do not have the same shape" in out["delta_shape"][2]
    assert out["alpha_rank"][:2] == ["error", "InvalidArgumentError"]
    assert "alpha is not a scalar" in out["alpha_rank"][2]
    assert out["slot_shape"][:2] == ["error", "InvalidArgumentError"]
    assert "var and accum do not have the same shape" in out["slot_shape"][2]
    assert out["adam_grad_shape"][:2] == ["error", "InvalidArgumentError"]
    assert "var and grad do not have the same shape" in out["adam_grad_shape"][2]
    assert out["unassigned"][0] == "error", out["unassigned"]
    assert out["ftrl_scaled"][:2] == ["error", "UnimplementedError"], out["ftrl_scaled"]
    assert out["var"] == [[1.0, 2.0], [3.0, 4.0]]
    assert out["accum"] == [1.0, 2.0]


def test_keras_model_trained_on_kvu_reports_the_cpu_losses(kvu):
    out = _run(kvu, """
    tf.config.set_soft_device_placement(True)
    x = np.random.RandomState(3).uniform(-1, 1, size=(64, 5)).astype(np.float32)
    y = (x.sum(axis=1, keepdims=True) > 0).astype(np.float32)

    def train(device, optimizer):
        tf.keras.utils.set_random_seed(7)
        with tf.device(device):
            model = tf.keras.Sequential([
                tf.keras.layers.Dense(8, activation="relu", input_shape=(5,)),
                tf.keras.layers.Dense(1, activation="sigmoid")])
            model.compile(optimizer=optimizer(), loss="binary_crossentropy")
            hist = model.fit(x, y, batch_size=16, epochs=3, shuffle=False, verbose=0)
        return hist.history["loss"], [v.handle.device for v in model.trainable_variables]

    result = {}
    for name, opt in [("sgd", lambda: tf.keras.optimizers.SGD(0.1)),
                      ("sgd_momentum", lambda: tf.keras.optimizers.SGD(0.1, momentum=0.9)),
                      ("adam", lambda: tf.keras.optimizers.Adam(0.01))]:
        kvu_loss, kvu_where = train(KVU, opt)
        cpu_loss, _ = train(CPU, opt)
        result[name] = [kvu_loss, cpu_loss, kvu_where]
    print(json.dumps(result))
    """)
    for name, (kvu_loss, cpu_loss, where) in sorted(out.items()):
        assert all("KVU:0" in d for d in where), (name, where)
        assert len(kvu_loss) == 3
        np.testing.assert_allclose(kvu_loss, cpu_loss, rtol=1e-4, err_msg=name)
        assert kvu_loss[-1] < kvu_loss[0], name  # it did learn


_EXPECTED_KERNELS = {
    "ResourceApplyGradientDescent": [_kernel("ResourceApplyGradientDescent", [("T", [t])],
                                             ["var"]) for t in (_F, _BF)],
    "ResourceApplyAdam": [_kernel("ResourceApplyAdam", [("T", [t])], ["var", "m", "v"])
                          for t in (_F, _BF)],
    **{op: [_kernel(op, [("T", [t])], host) for t in (_F, _BF)] for op, host in [
        ("ResourceApplyAdaMax", ["var", "m", "v"]),
        ("ResourceApplyAdamWithAmsgrad", ["var", "m", "v", "vhat"]),
        ("ResourceApplyAddSign", ["var", "m"]), ("ResourceApplyPowerSign", ["var", "m"]),
        ("ResourceApplyAdadelta", ["var", "accum", "accum_update"]),
        ("ResourceApplyAdagrad", ["var", "accum"]), ("ResourceApplyAdagradV2", ["var", "accum"]),
        ("ResourceApplyProximalAdagrad", ["var", "accum"]),
        ("ResourceApplyFtrl", ["var", "accum", "linear"]),
        ("ResourceApplyFtrlV2", ["var", "accum", "linear"]),
        ("ResourceApplyRMSProp", ["var", "ms", "mom"]),
        ("ResourceApplyCenteredRMSProp", ["var", "mg", "ms", "mom"])]},
    "ResourceApplyMomentum": [_kernel("ResourceApplyMomentum", [("T", [t])], ["var", "accum"])
                              for t in (_F, _BF)],
    "ResourceApplyKerasMomentum": [_kernel("ResourceApplyKerasMomentum", [("T", [t])],
                                           ["var", "accum"]) for t in (_F, _BF)],
}


def test_registered_optimizer_kernels_equal_their_table(kvu):
    found = _run(kvu, """
    from google.protobuf import json_format
    from tensorflow.python.framework import kernels
    tf.config.list_logical_devices()
    ops = %s
    print(json.dumps({
        op: [json_format.MessageToDict(k)
             for k in kernels.get_registered_kernels_for_op(op).kernel if k.device_type == "KVU"]
        for op in ops
    }))
    """ % json.dumps(sorted(_EXPECTED_KERNELS)))

    def canonical(defs):
        return sorted(json.dumps(d, sort_keys=True) for d in defs)

    for op, expected in sorted(_EXPECTED_KERNELS.items()):
        assert canonical(found[op]) == canonical(expected), (op, found[op])
