"""Binary elementwise math kernels on KVU against TensorFlow's CPU kernels.

Each case runs the same op on the CPU and on "/device:KVU:0" in one TensorFlow process (all
cases of a test share one process) and compares: integers and bools exactly, floats within a few
units in the last place (NaN matches NaN). A KVU result must really come from the KVU device.

64-bit integer operands stay inside the int32 range: the device computes 64-bit arithmetic and
comparisons through 32-bit nodes (documented range).
"""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def _run(plugin, body):
    script = "import json, sys, math\nimport numpy as np\nimport tensorflow as tf\n"
    script += "tf.load_library(sys.argv[1])\n" + _HARNESS + textwrap.dedent(body)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TF_KAVERO_")}
    done = subprocess.run([sys.executable, "-c", script, str(plugin)], capture_output=True,
                          text=True, env=env, timeout=900, check=False)
    assert done.returncode == 0, done.stderr[-6000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


# Runs cases on both devices. A case is (name, function of no arguments); inputs are made on the
# CPU beforehand so that only the op itself runs under each device scope.
_HARNESS = """
def _value(t):
    dtype = t.dtype.name
    a = t.numpy()
    if dtype == "bfloat16":
        a = a.astype(np.float32)
    if a.dtype == np.float32:
        bits = a.view(np.uint32).ravel().tolist()
        return {"dtype": dtype, "shape": list(a.shape), "bits": bits, "device": t.device}
    return {"dtype": dtype, "shape": list(a.shape), "values": a.astype(np.int64).ravel().tolist(),
            "device": t.device}

def _outcome(fn):
    try:
        r = fn()
        if isinstance(r, (list, tuple)):
            return ["ok", [_value(x) for x in r]]
        return ["ok", _value(r)]
    except Exception as e:
        return ["error", type(e).__name__, str(e)]

def compare(cases):
    out = {}
    for name, fn in cases:
        out[name] = {dev: _outcome(lambda: _on(dev, fn)) for dev in ("CPU", "KVU")}
    return out

def _on(dev, fn):
    with tf.device("/device:%s:0" % dev):
        return fn()

def cpu_const(values, dtype, shape):
    with tf.device("/device:CPU:0"):
        t = tf.constant(np.asarray(values, dtype=np.float64).reshape(shape).astype(np.float32)
                        if dtype in ("float32", "bfloat16") else
                        np.asarray(values).reshape(shape).astype(dtype))
        if dtype == "bfloat16":
            t = tf.cast(t, tf.bfloat16)
        return t
"""

_FLOAT_ULPS = {"float32": 4, "bfloat16": 1}


def _ordered(bits):
    """float32 bit patterns as integers ordered like the floats (-0 next to +0)."""
    b = np.asarray(bits, dtype=np.int64)
    return np.where(b >= 0x80000000, 0x80000000 - b, b)


def _close(cpu, kvu, ulps, exact_zero_sign=False):
    if cpu["shape"] != kvu["shape"] or cpu["dtype"] != kvu["dtype"]:
        return False
    if "values" in cpu:
        return cpu["values"] == kvu["values"]
    a = np.asarray(cpu["bits"], dtype=np.uint32).view(np.float32)
    b = np.asarray(kvu["bits"], dtype=np.uint32).view(np.float32)
    nan = np.isnan(a)
    if not np.array_equal(nan, np.isnan(b)):
        return False
    oa, ob = _ordered(cpu["bits"])[~nan], _ordered(kvu["bits"])[~nan]
    if cpu["dtype"] == "bfloat16":
        oa, ob = oa >> 16, ob >> 16  # bfloat16 units in the last place
    if exact_zero_sign and not np.array_equal(np.signbit(a[~nan]), np.signbit(b[~nan])):
        return False
    inf = np.isinf(a[~nan])
    if not np.array_equal(a[~nan][inf], b[~nan][inf]):
        return False
    return bool(np.all(np.abs(oa - ob) <= ulps))


def _check(results, ulps=None, exact_zero_sign=False):
    bad = []
    for name, res in sorted(results.items()):
        cpu, kvu = res["CPU"], res["KVU"]
        if cpu[0] == "error":
            if kvu[0] != "error" or kvu[1] != cpu[1]:
                bad.append((name, cpu, kvu))
            continue
        if kvu[0] != "ok":
            bad.append((name, cpu, kvu))
            continue
        cs = cpu[1] if isinstance(cpu[1], list) else [cpu[1]]
        ks = kvu[1] if isinstance(kvu[1], list) else [kvu[1]]
        for c, k in zip(cs, ks):
            if "KVU" not in k["device"]:
                bad.append((name, "ran on " + k["device"]))
            elif not _close(c, k, ulps if ulps is not None else _FLOAT_ULPS.get(c["dtype"], 0),
                            exact_zero_sign):
                bad.append((name, c, k))
    assert not bad, bad[:5]


@pytest.fixture(scope="module")
def kvu(plugin):
    count = _run(plugin, 'print(json.dumps(len(tf.config.list_physical_devices("KVU"))))')
    if count == 0:
        pytest.skip("no KVU device in this build")
    return plugin


# ---- the binary table -----------------------------------------------------------------------

_FLOATS = ["float32", "bfloat16"]
_ORDERED = ["float32", "bfloat16", "int32", "int8", "uint8", "int16", "uint16", "uint32"]
_BITWISE = ["int8", "uint8", "int16", "uint16", "int32", "uint32"]
_BINARY_OPS = {
    "Add": ["float32", "bfloat16", "int32", "int16", "int64"],
    "AddV2": ["float32", "bfloat16", "int32", "int16", "int64"],
    "Sub": ["float32", "bfloat16", "int32"],
    "Mul": ["float32", "bfloat16", "int8", "uint8", "int16", "uint16", "int32", "uint32",
            "int64"],
    "Maximum": ["float32", "bfloat16", "int32", "int64"],
    "Minimum": ["float32", "bfloat16", "int32"],
    "Div": _FLOATS,
    "RealDiv": _FLOATS,
    "NextAfter": ["float32"],
    "Pow": ["float32"],
    "SoftplusGrad": _FLOATS,
    "SoftsignGrad": _FLOATS,
    "Greater": _ORDERED,
    "GreaterEqual": ["float32", "bfloat16", "int32", "int8", "uint8"],
    "Less": _ORDERED,
    "LessEqual": _ORDERED,
    "Equal": ["float32", "bfloat16", "int32", "int8", "bool", "uint8", "int16", "uint16",
              "uint32", "int64"],
    "NotEqual": ["bool", "float32", "bfloat16", "int8", "int16", "int32", "int64", "uint8",
                 "uint16", "uint32", "uint64"],
    "BitwiseAnd": _BITWISE,
    "BitwiseOr": _BITWISE,
    "BitwiseXor": _BITWISE,
    "LogicalAnd": ["bool"],
    "LogicalOr": ["bool"],
    "Atan2": ["float32"],
}
_SHAPES = {
    "same": ([2, 3], [2, 3]),
    "vec": ([2, 3], [3]),
    "scalar": ([], [4]),
    "empty": ([0, 3], [3]),
    "rank8": ([2, 1, 2, 1, 1, 2, 1, 3], [2, 1, 1, 2, 2, 3]),
}
# Ops that the device runs up to rank 5 only (higher ranks belong to the host): rank 5 instead.
_RANK5_OPS = ["NextAfter", "SoftplusGrad", "SoftsignGrad", "NotEqual", "Atan2"]
_RANK5 = ([2, 1, 2, 1, 3], [2, 1, 2, 3])
# Activation gradients do not broadcast in TensorFlow: these shape pairs must fail alike.
_SAME_SHAPE_OPS = ["SoftplusGrad", "SoftsignGrad"]

_TABLE_BODY = """
OPS = json.loads(sys.argv[2])
SHAPES = json.loads(sys.argv[3])
RANK5_OPS, RANK5 = json.loads(sys.argv[4])
FLOAT_POOL = [0.0, -0.0, 1.5, -2.25, float("inf"), float("-inf"), float("nan"), 3.0, -0.5,
              7.0, 1e-3, -1e4, 0.75, 2.0]
INT_POOL = {
    "int8": [0, 1, -1, 7, -8, 100, -100, 127, -128, 3, 2, 5],
    "uint8": [0, 1, 2, 7, 200, 255, 128, 3, 5, 100, 6, 9],
    "int16": [0, 1, -1, 300, -300, 32767, -32768, 3, 2, 1000, -7, 5],
    "uint16": [0, 1, 2, 65535, 40000, 3, 300, 7, 9, 1000, 5, 32768],
    "int32": [0, 1, -1, 46340, -46340, 2147483647, -2147483648, 3, 2, -7, 1000, 5],
    "uint32": [0, 1, 2, 4294967295, 2147483648, 3, 7, 65536, 5, 3000000000, 9, 11],
    "int64": [0, 1, -1, 46340, -46340, 3, 2, -7, 1000, 5, -40000, 30000],
    "uint64": [0, 1, 2, 2147483647, 65536, 3, 7, 5, 9, 11, 13, 17],
    "bool": [0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0],
}

def pool_values(dtype, n, shift):
    pool = FLOAT_POOL if dtype in ("float32", "bfloat16") else INT_POOL[dtype]
    return [pool[(i * 5 + shift) % len(pool)] for i in range(n)]

def make(dtype, shape, shift, op=None):
    n = int(np.prod(shape)) if shape else 1
    vals = pool_values(dtype, n, shift)
    if op == "Pow":
        # TensorFlow's vectorised CPU pow gives +inf for (-inf)^odd (its scalar path gives -inf):
        # no oracle there.
        vals = [-3.5 if v == float("-inf") else v for v in vals]
    if dtype == "bool":
        with tf.device("/device:CPU:0"):
            return tf.constant(np.asarray(vals, dtype=bool).reshape(shape))
    if dtype == "uint64":
        with tf.device("/device:CPU:0"):
            return tf.constant(np.asarray(vals, dtype=np.uint64).reshape(shape))
    return cpu_const(vals, dtype, shape)

# The operand names of each op's raw form.
ARGS = {"Atan2": ("y", "x"), "NextAfter": ("x1", "x2"), "SoftplusGrad": ("gradients", "features"),
        "SoftsignGrad": ("gradients", "features")}

def bind(fn, names, a, b):
    return lambda: fn(**{names[0]: a, names[1]: b})

cases = []
for op, types in OPS.items():
    fn = getattr(tf.raw_ops, op)
    names = ARGS.get(op, ("x", "y"))
    for dtype in types:
        for sname, (sa, sb) in SHAPES.items():
            if sname == "rank8" and op in RANK5_OPS:
                sname, (sa, sb) = "rank5", RANK5
            a, b = make(dtype, sa, 0, op), make(dtype, sb, 3, op)
            cases.append(("%s/%s/%s" % (op, dtype, sname), bind(fn, names, a, b)))
            cases.append(("%s/%s/%s/swap" % (op, dtype, sname), bind(fn, names, b, a)))
        a, b = make(dtype, [2, 3], 0), make(dtype, [4], 1)
        cases.append(("%s/%s/incompatible" % (op, dtype), bind(fn, names, a, b)))
print(json.dumps(compare(cases)))
"""


def _run_table(plugin, ops):
    script = "import json, sys, math\nimport numpy as np\nimport tensorflow as tf\n"
    script += "tf.load_library(sys.argv[1])\n" + _HARNESS + _TABLE_BODY
    env = {k: v for k, v in os.environ.items() if not k.startswith("TF_KAVERO_")}
    done = subprocess.run(
        [sys.executable, "-c", script, str(plugin), json.dumps(ops), json.dumps(_SHAPES),
         json.dumps([_RANK5_OPS, _RANK5])],
        capture_output=True, text=True, env=env, timeout=900, check=False)
    assert done.returncode == 0, done.stderr[-6000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def table(kvu):
    return _run_table(kvu, _BINARY_OPS)


@pytest.mark.parametrize("op", sorted(_BINARY_OPS))
def test_binary_op_equals_cpu_over_types_shapes_and_specials(table, op):
    results = {k: v for k, v in table.items()
               if k.startswith(op + "/") and not k.endswith("/incompatible")}
    assert results
    # A type that TensorFlow's CPU has no kernel for cannot be compared.
    results = {k: v for k, v in results.items() if v["CPU"][1:2] != ["NotFoundError"]}
    if op in _SAME_SHAPE_OPS:
        # Only equal shapes compute; every broadcast pair fails like the CPU.
        _check({k: v for k, v in results.items() if "/same" in k})
        for name, res in results.items():
            if "/same" in name:
                continue
            assert res["CPU"][:2] == ["error", "InvalidArgumentError"], name
            assert res["KVU"][:2] == ["error", "InvalidArgumentError"], (name, res["KVU"])
            assert res["KVU"][2].startswith(res["CPU"][2].split(" [Op:")[0]), (name, res["KVU"])
        return
    assert all(v["CPU"][0] == "ok" for v in results.values()), results
    _check(results)


@pytest.mark.parametrize("op", sorted(_BINARY_OPS))
def test_incompatible_shapes_fail_with_tensorflows_message(table, op):
    for name, res in sorted(table.items()):
        if not (name.startswith(op + "/") and name.endswith("/incompatible")):
            continue
        cpu, kvu = res["CPU"], res["KVU"]
        if cpu[1] == "NotFoundError":
            continue
        assert cpu[0] == "error" and kvu[0] == "error", (name, cpu, kvu)
        assert kvu[1] == cpu[1] == "InvalidArgumentError", (name, cpu, kvu)
        # TensorFlow's message without the op suffix that the eager runtime appends.
        assert kvu[2].startswith(cpu[2].split(" [Op:")[0]), (name, cpu, kvu)


# ---- Equal / NotEqual with the relaxed shape rule ------------------------------------------

def test_equal_not_equal_with_incompatible_shape_error_false(kvu):
    results = _run(kvu, """
    cases = []
    for dtype in ("float32", "int32", "bfloat16", "uint8"):
        a = cpu_const([1, 2, 3, 4, 5, 6], dtype, [2, 3])
        b4 = cpu_const([1, 2, 3, 4], dtype, [4])
        b3 = cpu_const([1, 0, 3], dtype, [3])
        for op in ("Equal", "NotEqual"):
            fn = getattr(tf.raw_ops, op)
            for bname, b in (("incompatible", b4), ("broadcast", b3)):
                cases.append(("%s/%s/%s" % (op, dtype, bname),
                              lambda fn=fn, a=a, b=b: fn(x=a, y=b, incompatible_shape_error=False)))
    # The Python operators use the relaxed rule too.
    x = cpu_const([1.0, 2.0], "float32", [2])
    y = cpu_const([1.0, 2.0, 3.0], "float32", [3])
    cases.append(("operator==", lambda: x == y))
    cases.append(("operator!=", lambda: x != y))
    print(json.dumps(compare(cases)))
    """)
    _check(results)
    for name, res in results.items():
        if name.endswith("/incompatible"):
            assert res["KVU"][1]["shape"] == [], name
            assert res["KVU"][1]["values"] == [0 if name.startswith("Equal") else 1], name


# ---- AddN ----------------------------------------------------------------------------------

def test_add_n_equals_cpu(kvu):
    results = _run(kvu, """
    cases = []
    for dtype in ("float32", "bfloat16", "int32", "int16", "int8", "uint8", "int64"):
        vals = [0.5, -1.0, 3.0, 0.0, -0.0, 2.0] if dtype in ("float32", "bfloat16") \
            else [1, -2, 3, 0, 5, 7] if dtype not in ("uint8",) else [1, 2, 3, 0, 5, 7]
        xs = [cpu_const([v * (k + 1) if dtype != "uint8" else (v + k) for v in vals], dtype, [2, 3])
              for k in range(5)]
        for n in (1, 2, 3, 5):
            cases.append(("%s/n%d" % (dtype, n), lambda xs=xs, n=n: tf.raw_ops.AddN(inputs=xs[:n])))
        x = xs[1]
        cases.append(("%s/aliased" % dtype, lambda x=x: tf.raw_ops.AddN(inputs=[x, x, x])))
        cases.append(("%s/aliased_mixed" % dtype,
                      lambda x=x, y=xs[2]: tf.raw_ops.AddN(inputs=[x, y, x, y])))
    # The device's highest rank for AddN (higher ranks belong to the host).
    big = cpu_const(np.linspace(-3, 3, 2 * 3 * 4 * 5 * 2).tolist(), "float32", [2, 3, 4, 5, 2])
    cases.append(("rank5", lambda: tf.raw_ops.AddN(inputs=[big, big, big])))
    e = cpu_const([], "float32", [0, 3])
    cases.append(("empty", lambda: tf.raw_ops.AddN(inputs=[e, e])))
    print(json.dumps(compare(cases)))
    """)
    _check(results)


def test_add_n_rejects_mismatched_inputs(kvu):
    results = _run(kvu, """
    a = cpu_const([1, 2, 3, 4, 5, 6], "float32", [2, 3])
    b = cpu_const([1, 2, 3, 4, 5, 6], "float32", [3, 2])
    c = cpu_const([1, 2, 3, 4, 5, 6], "float32", [6])
    cases = [("transposed", lambda: tf.raw_ops.AddN(inputs=[a, b])),
             ("flat", lambda: tf.raw_ops.AddN(inputs=[c, a])),
             ("third", lambda: tf.raw_ops.AddN(inputs=[a, a, b]))]
    print(json.dumps(compare(cases)))
    """)
    for name, res in results.items():
        assert res["CPU"][0] == "error", name
        assert res["KVU"][:2] == ["error", "InvalidArgumentError"], (name, res["KVU"])
        assert "must have the same size and shape" in res["KVU"][2], (name, res["KVU"])


# ---- Atan2's IEEE table --------------------------------------------------------------------

def test_atan2_ieee_special_cases_equal_cpu(kvu):
    results = _run(kvu, """
    inf, nan = float("inf"), float("nan")
    specials = [0.0, -0.0, 1.0, -1.0, 2.5, -3.5, inf, -inf, nan, 1e-30, -1e30]
    ys = [y for y in specials for x in specials]
    xs = [x for y in specials for x in specials]
    y = cpu_const(ys, "float32", [len(ys)])
    x = cpu_const(xs, "float32", [len(xs)])
    yy = cpu_const([0.5, -0.5, 2.0], "float32", [3])
    xx = cpu_const([[1.0], [-1.0]], "float32", [2, 1])
    cases = [("pairs", lambda: tf.raw_ops.Atan2(y=y, x=x)),
             ("broadcast", lambda: tf.raw_ops.Atan2(y=yy, x=xx))]
    print(json.dumps(compare(cases)))
    """)
    _check(results, ulps=2, exact_zero_sign=True)


# ---- registrations -------------------------------------------------------------------------

_TF_TYPE = {"float32": "DT_FLOAT", "bfloat16": "DT_BFLOAT16", "int8": "DT_INT8",
            "uint8": "DT_UINT8", "int16": "DT_INT16", "uint16": "DT_UINT16", "int32": "DT_INT32",
            "uint32": "DT_UINT32", "int64": "DT_INT64", "uint64": "DT_UINT64", "bool": "DT_BOOL"}


def _kernel(op, types=None):
    d = {"op": op, "deviceType": "KVU"}
    if types is not None:
        d["constraint"] = [{"name": "T", "allowedValues": {"list": {"type": types}}}]
    return d


def _expected_kernels():
    expected = {}
    # TensorFlow has no bfloat16 "NextAfter" to compare with, but the kernel is registered.
    for op, types in dict(_BINARY_OPS, NextAfter=_FLOATS).items():
        if op == "NotEqual":  # one kernel over the whole list
            expected[op] = [_kernel(op, [_TF_TYPE[t] for t in types])]
        elif op in ("LogicalAnd", "LogicalOr"):
            expected[op] = [_kernel(op)]
        else:
            expected[op] = [_kernel(op, [_TF_TYPE[t]]) for t in types]
    expected["AddN"] = [_kernel("AddN", [_TF_TYPE[t]]) for t in
                        ("float32", "bfloat16", "int64", "int32", "int16", "uint8", "int8")]
    return expected


def test_registered_kernels_before_and_after_device_creation(plugin):
    ops = sorted(_expected_kernels())
    out = _run(plugin, """
    from google.protobuf import json_format
    from tensorflow.python.framework import kernels, op_def_registry
    OPS = %s
    def kvu(op):
        return [json_format.MessageToDict(k)
                for k in kernels.get_registered_kernels_for_op(op).kernel if k.device_type == "KVU"]
    before = {op: kvu(op) for op in OPS}
    own_ops = [op_def_registry.get(op) is not None for op in (
        "KaveroGelu", "KaveroGeluGrad", "KaveroClampFwd", "KaveroClampFwdInt", "KaveroClampBwd",
        "KaveroClampBwdInt", "KaveroMaxGrad", "KaveroMinGrad", "KaveroSum")]
    tf.config.list_logical_devices()  # creates the device: the queued registrations run
    print(json.dumps({"before": before, "after": {op: kvu(op) for op in OPS}, "own_ops": own_ops}))
    """ % json.dumps(ops))
    assert all(out["own_ops"])
    # "Pow" is registered at load; every other op of the table waits for the device.
    assert {op: len(k) for op, k in out["before"].items() if k} == {"Pow": 1}
    expected = _expected_kernels()
    for op in ops:
        got = sorted(json.dumps(d, sort_keys=True) for d in out["after"][op])
        want = sorted(json.dumps(d, sort_keys=True) for d in expected[op])
        assert got == want, op


def test_tf_function_of_binary_ops_equals_cpu(kvu):
    # Inside a graph the kernels get their inputs from other device kernels, not from the host.
    results = _run(kvu, """
    @tf.function
    def f(a, b):
        s = tf.math.add_n([a, b, a])
        m = s * b - a
        e = tf.cast(tf.equal(m, a), tf.float32)
        return tf.math.atan2(m, b) + e, tf.maximum(a, b) > 1.0, tf.math.not_equal(s, a)
    a = cpu_const(np.linspace(-2, 2, 6).tolist(), "float32", [2, 3])
    b = cpu_const([0.5, -1.0, 2.0, 0.0, -0.0, 3.0], "float32", [2, 3])
    print(json.dumps(compare([("graph", lambda: f(a, b))])))
    """)
    _check(results)
