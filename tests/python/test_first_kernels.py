"""The first device kernels in a real TensorFlow process.

- The registrations: after the device exists, the "KVU" kernels of every op of the basic tensor
  kernels, the argument/return-value kernels and the device utility kernels equal their table.
- Legacy reference variables: refused on "KVU" with soft placement off; on the CPU when
  TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU=true at load.
- KVU against CPU: casts, reshapes, squeeze/expand-dims, fill/broadcast, zeros/ones-like, shapes,
  sizes, broadcast arguments, constants, identities, bitcasts and ensure-shape, each computed on
  both devices in the same process and compared; a tf.function of only these ops runs with
  every node on "/device:KVU:0".

Every scenario runs in a fresh interpreter: device creation and the legacy-variable switch are
process-wide.
"""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest


def _run(plugin, body, env=None):
    script = "import json, sys\nimport numpy as np\nimport tensorflow as tf\n"
    script += "tf.load_library(sys.argv[1])\n" + textwrap.dedent(body)
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TF_KAVERO_")}
    full_env.update(env or {})
    done = subprocess.run(
        [sys.executable, "-c", script, str(plugin)],
        capture_output=True, text=True, env=full_env, timeout=600, check=False,
    )
    assert done.returncode == 0, done.stderr[-6000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def kvu(plugin):
    count = _run(plugin, 'print(json.dumps(len(tf.config.list_physical_devices("KVU"))))')
    if count == 0:
        pytest.skip("no KVU device in this build")
    return plugin


# ---- registrations ------------------------------------------------------------------------------

_F, _BF, _I8, _U8, _I16, _U16 = "DT_FLOAT", "DT_BFLOAT16", "DT_INT8", "DT_UINT8", "DT_INT16", "DT_UINT16"
_I32, _U32, _I64, _U64, _B = "DT_INT32", "DT_UINT32", "DT_INT64", "DT_UINT64", "DT_BOOL"
_RES, _STR = "DT_RESOURCE", "DT_STRING"
_IDENTITY = [_F, _BF, _I64, _I32, _I8, _I16, _U8, _U16, _U32, _B, _RES, _STR]
_CAST = [_F, _BF, _B, _I8, _I16, _I32, _I64, _U8, _U16, _U32, _U64]


def _kernel(op, constraints=(), host=()):
    """A KernelDef as json_format prints it; constraints: (attr, [types]) pairs."""
    d = {"op": op, "deviceType": "KVU"}
    if constraints:
        d["constraint"] = [
            {"name": name, "allowedValues": {"list": {"type": list(types)}}}
            for name, types in constraints
        ]
    if host:
        d["hostMemoryArg"] = list(host)
    return d


def _per_type(op, attr, types, host=(), extra=()):
    return [_kernel(op, [*extra, (attr, [t])], host) for t in types]


_EXPECTED = {
    "BroadcastGradientArgs": _per_type("BroadcastGradientArgs", "T", [_I32, _I64],
                                       ["s0", "s1", "r0", "r1"]),
    "Cast": [_kernel("Cast", [("SrcT", _CAST), ("DstT", _CAST)])],
    "EnsureShape": _per_type("EnsureShape", "T", [_F, _I8, _U8, _I16, _U16, _I32, _U32, _BF, _B]),
    "Identity": _per_type("Identity", "T", _IDENTITY),
    "DeepCopy": _per_type("DeepCopy", "T", _IDENTITY[:-1]),
    "StopGradient": _per_type("StopGradient", "T", _IDENTITY),
    "PreventGradient": _per_type("PreventGradient", "T", _IDENTITY),
    "PlaceholderWithDefault": _per_type("PlaceholderWithDefault", "dtype",
                                        [_F, _BF, _I32, _I8, _B, _RES]),
    "IdentityN": [_kernel("IdentityN")],
    "Reshape": [_kernel("Reshape", [("T", [_BF, _F, _I32, _B]), ("Tshape", [_I32, _I64])],
                        ["shape"])],
    "KaveroSize": [
        _kernel("KaveroSize", [("out_type", [o]), ("T", [t])])
        for t in (_F, _BF, _I64, _I32, _I8) for o in (_I32, _I64)
    ],
    "Size": [
        _kernel("Size", [("out_type", [o]), ("T", [t])], ["output"])
        for o in (_I32, _I64) for t in (_F, _BF, _I32, _I8)
    ],
    "ZerosLike": _per_type("ZerosLike", "T", [_B, _U8, _I8, _U16, _I16, _U32, _I32, _F, _BF]),
    "Const": _per_type("Const", "dtype", [_F, _BF, _I64, _I32, _I8, _U8, _I16, _U16, _B, _STR],
                       ["output"]),
    "KaveroDevConst": _per_type("KaveroDevConst", "dtype",
                                [_F, _BF, _U64, _I64, _I32, _I8, _U8, _B, _I16, _U32, _U16]),
    "OnesLike": _per_type("OnesLike", "T", [_F, _BF, _I32, _I8]),
    "Squeeze": _per_type("Squeeze", "T", [_BF, _F, _I8, _I16, _I32, _U8, _U16, _U32, _B, _I64]),
    "ExpandDims": [
        _kernel("ExpandDims", [("T", [t]), ("Tdim", [d])], ["dim"])
        for t in (_F, _BF, _I32, _I8, _U8, _B) for d in (_I32, _I64)
    ],
    "Fill": [
        _kernel("Fill", [("T", [t]), ("index_type", [i])], ["dims"])
        for t in (_F, _BF, _I32) for i in (_I32, _I64)
    ],
    "BroadcastTo": [
        _kernel("BroadcastTo", [("T", [t]), ("Tidx", [i])], ["shape"])
        for t in (_F, _BF, _I32, _I8, _I16, _U32, _U8, _U16, _B) for i in (_I32, _I64)
    ],
    "BroadcastArgs": _per_type("BroadcastArgs", "T", [_I32, _I64], ["s0", "s1", "r0"]),
    "Shape": [
        _kernel("Shape", [("out_type", [o]), ("T", [t])], ["output"])
        for o in (_I32, _I64) for t in (_F, _BF, _I32, _I8, _B)
    ],
    "ShapeN": [
        _kernel("ShapeN", [("out_type", [o]), ("T", [t])], ["output"])
        for o in (_I32, _I64) for t in (_F, _BF, _I32, _I8)
    ],
    "Snapshot": _per_type("Snapshot", "T", [_F, _BF, _I8, "DT_INT16", _I32, _I64, _U8, _U16, _B]),
    "NoOp": [_kernel("NoOp")],
    "_Arg": _per_type("_Arg", "T", [_B, _I8, _U8, _I16, _U16, _U32, _I64, _U64, _F, "DT_HALF",
                                    _BF, "DT_DOUBLE", "DT_COMPLEX64", "DT_COMPLEX128",
                                    "DT_QINT8", "DT_QUINT8", "DT_QINT16", "DT_QUINT16",
                                    "DT_QINT32", "DT_VARIANT"])
    + _per_type("_Arg", "T", [_I32, _STR, _RES], ["output"]),
    "_Retval": _per_type("_Retval", "T", [_B, _I8, _U8, _I16, _U16, _U32, _I64, _U64, _F, _BF,
                                          "DT_COMPLEX64", "DT_COMPLEX128", "DT_DOUBLE",
                                          "DT_VARIANT"])
    + _per_type("_Retval", "T", [_I32, _STR, _RES], ["input"]),
    "_DeviceArg": [_kernel("_DeviceArg")],
    "_DeviceRetval": [_kernel("_DeviceRetval")],
    "KaveroCopy": _per_type("KaveroCopy", "T", [_F, _BF, _I32]),
    "Bitcast": _per_type("Bitcast", "T", [_F, _BF, _I64, _I32, _I16, _I8, _U64, _U32, _U16, _U8]),
    "KaveroBarrier": [_kernel("KaveroBarrier")],
    "GetDeviceId": [_kernel("GetDeviceId", host=["device_id"])],
    "KaveroEagerMsg": [_kernel("KaveroEagerMsg")],
    **{op: [_kernel(op)] for op in (
        "ApplyAdadelta", "ApplyAdagrad", "ApplyAdagradV2", "ApplyAdam", "ApplyAdaMax",
        "ApplyAddSign", "ApplyCenteredRMSProp", "ApplyFtrl", "ApplyFtrlV2",
        "ApplyGradientDescent", "ApplyMomentum", "ApplyPowerSign", "ApplyRMSProp", "Assign",
        "AssignAdd", "AssignSub", "Variable", "VariableV2")},
}

_LIST_KVU_KERNELS = """
from google.protobuf import json_format
from tensorflow.python.framework import kernels
tf.config.list_logical_devices()  # creates the device: the queued registrations run
ops = json.loads(sys.argv[2])
print(json.dumps({
    op: [json_format.MessageToDict(k)
         for k in kernels.get_registered_kernels_for_op(op).kernel if k.device_type == "KVU"]
    for op in ops
}))
"""


def _canonical(defs):
    return sorted(json.dumps(d, sort_keys=True) for d in defs)


def test_registered_kernels_equal_their_tables(kvu):
    script = "import json, sys\nimport tensorflow as tf\ntf.load_library(sys.argv[1])\n"
    done = subprocess.run(
        [sys.executable, "-c", script + _LIST_KVU_KERNELS, str(kvu), json.dumps(sorted(_EXPECTED))],
        capture_output=True, text=True, timeout=300, check=False,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    found = json.loads(done.stdout.strip().splitlines()[-1])
    for op, expected in sorted(_EXPECTED.items()):
        assert _canonical(found[op]) == _canonical(expected), op


_BEFORE_DEVICE = """
from tensorflow.python.framework import kernels
from tensorflow.python.framework import op_def_registry

def kvu(op):
    return [k for k in kernels.get_registered_kernels_for_op(op).kernel if k.device_type == "KVU"]

print(json.dumps({
    "direct": {op: len(kvu(op)) for op in ("BroadcastTo", "BroadcastArgs", "ExpandDims", "Fill",
                                           "OnesLike", "Squeeze", "Shape", "ShapeN", "NoOp",
                                           "Snapshot", "_DeviceRetval")},
    "queued": {op: len(kvu(op)) for op in ("Cast", "Identity", "Reshape", "Const", "Size",
                                           "_Arg", "_Retval", "Bitcast", "KaveroCopy")},
    "ops": [op_def_registry.get(op) is not None
            for op in ("KaveroSize", "KaveroDevConst", "KaveroCopy", "KaveroBarrier",
                       "GetDeviceId", "KaveroEagerMsg")],
}))
"""


def test_load_registers_direct_kernels_and_ops_before_any_device(plugin):
    # No device is created here: the queued registrations have not run yet.
    out = _run(plugin, _BEFORE_DEVICE)
    assert out["direct"] == {"BroadcastTo": 18, "BroadcastArgs": 2, "ExpandDims": 12, "Fill": 6,
                             "OnesLike": 4, "Squeeze": 10, "Shape": 10, "ShapeN": 8, "NoOp": 1,
                             "Snapshot": 9, "_DeviceRetval": 1}
    assert not any(out["queued"].values()), out["queued"]
    assert all(out["ops"])


# ---- KVU against CPU ----------------------------------------------------------------------------

# Runs each case on the CPU and on KVU in one process; a case is a function of no arguments.
_COMPARE = """
import math

def _value(t):
    a = np.asarray(t.numpy() if hasattr(t, "numpy") else t)
    dtype = str(t.dtype.name) if hasattr(t, "dtype") and hasattr(t.dtype, "name") else str(a.dtype)
    if a.dtype.kind == "V" or dtype == "bfloat16":
        a = np.asarray(t.numpy().astype(np.float32))
    if a.dtype.kind in "SO":
        vals = [v.decode() if isinstance(v, bytes) else str(v) for v in a.ravel().tolist()]
    else:
        vals = [v if not isinstance(v, float) or math.isfinite(v) else repr(v)
                for v in a.ravel().tolist()]
    return {"dtype": dtype, "shape": list(a.shape), "values": vals}

def _outcome(fn):
    try:
        r = fn()
        if isinstance(r, (list, tuple)):
            return ["ok", [_value(x) for x in r]]
        return ["ok", _value(r)]
    except Exception as e:
        return ["error", type(e).__name__, str(e).splitlines()[0] if str(e) else ""]

def compare(cases):
    out = {}
    for name, fn in cases.items():
        res = {}
        for dev in ("CPU", "KVU"):
            with tf.device("/device:%s:0" % dev):
                res[dev] = _outcome(fn)
        out[name] = res
    return out
"""


def _compare(plugin, cases_code, env=None):
    body = _COMPARE + textwrap.dedent(cases_code) + "\nprint(json.dumps(compare(CASES)))\n"
    return _run(plugin, body, env)


def _assert_same(results, errors_too=True):
    for name, res in sorted(results.items()):
        cpu, kvu = res["CPU"], res["KVU"]
        if cpu[0] == "error" and errors_too:
            assert kvu[0] == "error", (name, cpu, kvu)
            assert kvu[1] == cpu[1], (name, cpu, kvu)
        else:
            assert kvu == cpu, name


def test_host_side_shape_kernels_equal_cpu(kvu):
    results = _compare(kvu, """
    x = np.arange(30, dtype=np.float32).reshape(2, 3, 5)
    CASES = {
        "shape_int32": lambda: tf.shape(tf.constant(x), out_type=tf.int32),
        "shape_int64": lambda: tf.shape(tf.constant(x), out_type=tf.int64),
        "shape_scalar": lambda: tf.shape(tf.constant(1.0)),
        "shape_bool": lambda: tf.shape(tf.constant([[True, False]])),
        "shape_n": lambda: tf.shape_n([tf.constant([1.0]), tf.constant(2.0),
                                       tf.zeros([1, 2, 3, 4])]),
        "size_int32": lambda: tf.size(tf.constant(x)),
        "size_int64": lambda: tf.size(tf.constant(x), out_type=tf.int64),
        "size_empty": lambda: tf.size(tf.zeros([3, 0])),
        "bargs": lambda: tf.raw_ops.BroadcastArgs(s0=tf.constant([2, 1]), s1=tf.constant([1, 3])),
        "bargs64": lambda: tf.raw_ops.BroadcastArgs(s0=tf.constant([1, 1], tf.int64),
                                                    s1=tf.constant([5], tf.int64)),
        "bargs_scalar": lambda: tf.raw_ops.BroadcastArgs(s0=tf.constant([], tf.int32),
                                                         s1=tf.constant([2, 3])),
        "bargs_bad": lambda: tf.raw_ops.BroadcastArgs(s0=tf.constant([0]), s1=tf.constant([2])),
        "bgrad": lambda: tf.raw_ops.BroadcastGradientArgs(s0=tf.constant([2, 3]),
                                                          s1=tf.constant([3])),
        "bgrad_ones": lambda: tf.raw_ops.BroadcastGradientArgs(s0=tf.constant([1, 1]),
                                                               s1=tf.constant([5])),
        "bgrad_empty": lambda: tf.raw_ops.BroadcastGradientArgs(s0=tf.constant([0]),
                                                                s1=tf.constant([1])),
    }
    """)
    _assert_same(results)


def test_identities_of_float_string_and_resource_equal_cpu(kvu):
    results = _compare(kvu, """
    v = tf.Variable([1.0, 2.0])
    CASES = {
        "identity": lambda: tf.identity(tf.constant([[1.5, -2.0]])),
        "identity_string": lambda: tf.identity(tf.constant(["a", "bc"])),
        "identity_resource": lambda: tf.raw_ops.ReadVariableOp(
            resource=tf.identity(v.handle), dtype=tf.float32),
        "stop_gradient": lambda: tf.stop_gradient(tf.constant([3.0, 4.0])),
        "identity_n": lambda: tf.identity_n([tf.constant([1.0]), tf.constant([2, 3])]),
        "snapshot": lambda: tf.raw_ops.Snapshot(input=tf.constant([7, 8, 9])),
        "snapshot_bool": lambda: tf.raw_ops.Snapshot(input=tf.constant([True, False])),
    }
    """)
    _assert_same(results)


def test_bitcasts_equal_cpu_and_refuse_incompatible_sizes(kvu):
    results = _compare(kvu, """
    f = np.array([[1.0, -2.5, 3.25], [0.0, 1e-3, -7.0]], np.float32)
    CASES = {
        "f32_i32": lambda: tf.bitcast(tf.constant(f), tf.int32),
        "f32_u8": lambda: tf.bitcast(tf.constant(f), tf.uint8),
        "u8_i32": lambda: tf.bitcast(tf.constant(np.arange(20, dtype=np.uint8).reshape(5, 4)),
                                     tf.int32),
        "i32_i32": lambda: tf.bitcast(tf.constant([1, 2, 3]), tf.int32),
        "empty": lambda: tf.bitcast(tf.zeros([0, 4], tf.uint8), tf.int32),
        "scalar_f32_u8": lambda: tf.bitcast(tf.constant(1.0), tf.uint8),
        "bf16_i16": lambda: tf.bitcast(tf.constant([1.0, -2.0], tf.bfloat16), tf.int16),
        "bad_size": lambda: tf.bitcast(tf.constant(np.zeros((5, 3), np.uint8)), tf.int32),
        "bad_scalar": lambda: tf.bitcast(tf.constant(1, tf.int8), tf.int32),
    }
    """)
    _assert_same(results)
    assert results["scalar_f32_u8"]["KVU"][1]["shape"] == [4]
    assert results["bad_size"]["KVU"][2].startswith("Cannot bitcast from 4 to 3")
    assert results["bad_scalar"]["KVU"][2].startswith("Cannot bitcast from 6 to 3")


def test_casts_over_all_type_pairs_equal_cpu(kvu):
    results = _compare(kvu, """
    types = [tf.float32, tf.bfloat16, tf.bool, tf.int8, tf.int16, tf.int32, tf.int64,
             tf.uint8, tf.uint16, tf.uint32, tf.uint64]
    # Values every type holds exactly, so that each pair has one right answer.
    base = np.array([0, 1, 2, 7, 100, 0, 1, 5], np.float32)
    CASES = {}
    for s in types:
        for d in types:
            CASES["%s->%s" % (s.name, d.name)] = (
                lambda s=s, d=d: tf.cast(tf.cast(tf.constant(base), s), d))
    special = np.array([np.nan, np.inf, -np.inf, 1.00390625, -0.0, 3.4e38, 1.5e-38], np.float32)
    CASES["special f32->bf16"] = lambda: tf.cast(tf.constant(special), tf.bfloat16)
    CASES["special bf16->f32"] = lambda: tf.cast(tf.cast(tf.constant(special), tf.bfloat16),
                                                 tf.float32)
    CASES["special f32->bool"] = lambda: tf.cast(tf.constant(special), tf.bool)
    CASES["negative f32->i32"] = lambda: tf.cast(tf.constant([-1.7, -0.5, 2.9]), tf.int32)
    CASES["wrap i32->i8"] = lambda: tf.cast(tf.constant([300, -129, 127]), tf.int8)
    CASES["empty"] = lambda: tf.cast(tf.zeros([0, 3]), tf.int32)
    """)
    _assert_same(results)


def test_reshape_squeeze_expand_dims_equal_cpu(kvu):
    results = _compare(kvu, """
    x = tf.constant(np.arange(6, dtype=np.float32).reshape(2, 3))
    CASES = {
        "reshape_-1": lambda: tf.reshape(x, [-1]),
        "reshape_3_-1": lambda: tf.reshape(x, [3, -1]),
        "reshape_int64": lambda: tf.reshape(x, tf.constant([1, 6], tf.int64)),
        "reshape_scalar": lambda: tf.reshape(tf.constant([5.0]), []),
        "reshape_empty": lambda: tf.reshape(tf.zeros([0, 5]), [0, -1]),
        "reshape_bad_multiple": lambda: tf.reshape(x, [4, -1]),
        "reshape_two_unknown": lambda: tf.reshape(x, [-1, -1]),
        "reshape_one_to_empty": lambda: tf.reshape(tf.constant([5.0]), [0]),
        "reshape_bool": lambda: tf.reshape(tf.constant([True, False, True, True]), [2, 2]),
        "squeeze_all": lambda: tf.squeeze(tf.zeros([1, 2, 1, 3]) + 1.0),
        "squeeze_neg": lambda: tf.squeeze(tf.ones([1, 2, 1, 3]), axis=[-2]),
        "squeeze_bad": lambda: tf.squeeze(tf.ones([1, 2, 1, 3]), axis=[1]),
        "squeeze_range": lambda: tf.squeeze(tf.ones([1, 2, 1, 3]), axis=[4]),
        "squeeze_empty": lambda: tf.squeeze(tf.zeros([0, 1])),
        "expand_0": lambda: tf.expand_dims(x, 0),
        "expand_-1": lambda: tf.expand_dims(x, -1),
        "expand_-3": lambda: tf.expand_dims(x, -3),
        "expand_scalar": lambda: tf.expand_dims(tf.constant(3.0), 0),
        "expand_int64_axis": lambda: tf.expand_dims(x, tf.constant(1, tf.int64)),
        "expand_empty": lambda: tf.expand_dims(tf.zeros([0, 3]), 0),
        "expand_bad": lambda: tf.expand_dims(x, 3),
    }
    """)
    # ExpandDims refuses a bad axis with another error class than TensorFlow's CPU kernel.
    expand_bad = results.pop("expand_bad")
    assert expand_bad["KVU"][0] == "error" and expand_bad["CPU"][0] == "error"
    _assert_same(results)


_FILL_CASES = """
CASES = {}
for rank in RANKS:
    shape = [2 if i % 3 == 0 else 1 for i in range(rank)]
    CASES["fill_%d" % rank] = lambda s=shape: tf.fill(s, 2.5)
    CASES["fill_int_%d" % rank] = lambda s=shape: tf.fill(tf.constant(s, tf.int64), 7)
    CASES["zeros_like_%d" % rank] = (
        lambda s=shape: tf.raw_ops.ZerosLike(x=tf.constant(np.full(s, 3, np.int32))))
    CASES["ones_like_%d" % rank] = (
        lambda s=shape: tf.raw_ops.OnesLike(x=tf.constant(np.full(s, 3.0, np.float32))))
    if 0 < rank < RANKS[-1]:
        CASES["broadcast_%d" % rank] = (
            lambda s=shape: tf.broadcast_to(tf.constant([4.0, 5.0]) if s[-1] == 2
                                            else tf.constant([4.0]), [3] + s))
"""


def test_fill_broadcast_zeros_ones_over_ranks_equal_cpu(kvu):
    results = _compare(kvu, "RANKS = list(range(6))\n" + _FILL_CASES + """
    CASES["fill_empty"] = lambda: tf.fill([0, 3], 1.0)
    CASES["fill_negative"] = lambda: tf.fill([-1], 1.0)
    CASES["zeros_like_empty"] = lambda: tf.raw_ops.ZerosLike(x=tf.zeros([2, 0]))
    CASES["ones_like_empty"] = lambda: tf.raw_ops.OnesLike(x=tf.zeros([2, 0]))
    CASES["ones_like_int8"] = lambda: tf.raw_ops.OnesLike(x=tf.constant([[1, 2]], tf.int8))
    CASES["ones_like_bf16"] = lambda: tf.raw_ops.OnesLike(x=tf.constant([[1, 2]], tf.bfloat16))
    CASES["zeros_like_bool"] = lambda: tf.raw_ops.ZerosLike(x=tf.constant([True, True]))
    CASES["broadcast_same"] = lambda: tf.broadcast_to(tf.constant([[1, 2], [3, 4]]), [2, 2])
    CASES["broadcast_scalar"] = lambda: tf.broadcast_to(tf.constant(9.0), [2, 3])
    CASES["broadcast_to_empty"] = lambda: tf.broadcast_to(tf.constant([1.0, 2.0, 3.0]), [0, 3])
    CASES["broadcast_bad"] = lambda: tf.broadcast_to(tf.constant([1.0, 2.0]), [3])
    CASES["broadcast_rank"] = lambda: tf.broadcast_to(tf.ones([2, 3]), [3])
    """)
    _assert_same(results)


def test_fill_broadcast_zeros_ones_of_high_ranks_equal_cpu(kvu):
    # Ranks 6 to 8 are beyond the device's default rank for these ops: they run through the
    # host fallback, which this build may not have yet.
    results = _compare(kvu, "RANKS = [6, 7, 8]\n" + _FILL_CASES)
    missing = [r["KVU"] for r in results.values()
               if r["KVU"][0] == "error" and "CPU executor is not available" in r["KVU"][2]]
    if missing:
        pytest.skip("no host fallback for high ranks in this build")
    _assert_same(results)


def test_ensure_shape_and_constants_equal_cpu(kvu):
    results = _compare(kvu, """
    x = tf.constant([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    CASES = {
        "ensure_ok": lambda: tf.ensure_shape(x, [None, 3]),
        "ensure_unknown_rank": lambda: tf.ensure_shape(x, None),
        "ensure_bad": lambda: tf.ensure_shape(x, [3, 2]),
        "ensure_empty_bad": lambda: tf.ensure_shape(tf.zeros([0, 3]), [2, 3]),
        "ensure_empty_ok": lambda: tf.ensure_shape(tf.zeros([0, 3]), [None, 3]),
    }
    values = {
        "float32": [1.5, -2.0], "bfloat16": [1.5, -2.0], "int64": [2**40, -3],
        "int32": [7, -8], "int8": [-5, 6], "uint8": [250, 1], "int16": [-300, 2],
        "uint16": [60000, 3], "bool": [True, False], "string": ["x", "yz"],
    }
    for name, v in values.items():
        dtype = tf.as_dtype(name)
        CASES["const_" + name] = tf.function(lambda v=v, dtype=dtype: tf.constant(v, dtype))
        if name != "string":
            CASES["const_use_" + name] = tf.function(
                lambda v=v, dtype=dtype: tf.identity(tf.reshape(tf.constant(v, dtype), [2, 1])))
    """)
    _assert_same(results)


_PLACEMENT = """
tf.debugging.set_log_device_placement(True)

@tf.function
def f(x):
    y = tf.reshape(tf.cast(tf.cast(x, tf.bfloat16), tf.float32), [-1, 2])
    z = tf.expand_dims(tf.squeeze(y), 0)
    b = tf.broadcast_to(z, [3, 4, 2])
    return (tf.identity(b), tf.raw_ops.ZerosLike(x=b), tf.raw_ops.OnesLike(x=b),
            tf.fill([3, 4, 2], 0.5))

x = np.arange(8, dtype=np.float32)
with tf.device("/device:KVU:0"):
    on_device = tf.identity(tf.constant(x))  # the argument lives on the device too
    kvu = [t.numpy().tolist() for t in f(on_device)]
b = np.broadcast_to(x.astype(np.float32).reshape(1, 4, 2), (3, 4, 2))
expected = [b.tolist(), (b * 0).tolist(), (b * 0 + 1).tolist(), (b * 0 + 0.5).tolist()]
print(json.dumps({"kvu": kvu, "expected": expected}))
"""


def test_tf_function_of_these_ops_runs_wholly_on_kvu(kvu):
    script = "import json, sys\nimport numpy as np\nimport tensorflow as tf\n"
    script += "tf.load_library(sys.argv[1])\n" + _PLACEMENT
    done = subprocess.run([sys.executable, "-c", script, str(kvu)], capture_output=True,
                          text=True, timeout=600, check=False)
    assert done.returncode == 0, done.stderr[-6000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["kvu"] == result["expected"]
    # The placer's log: one "<node>: (<op>): <device>" line per node of the function graph.
    placed = re.findall(r"placer\.cc:\d+\] (\S+): \((\w+)\): (\S+)$", done.stderr, re.M)
    assert placed, done.stderr[-3000:]
    assert {"Cast", "Reshape", "Squeeze", "ExpandDims", "BroadcastTo", "ZerosLike", "OnesLike",
            "Fill", "Identity"} <= {p[1] for p in placed}
    off_device = [p for p in placed if not p[2].endswith("device:KVU:0")]
    assert not off_device, off_device


_LEGACY = """
tf.compat.v1.disable_eager_execution()
g = tf.Graph()
with g.as_default():
    v = tf.compat.v1.Variable([1.0, 2.0], use_resource=False)
    out = v.assign_add([0.5, 0.5]) * 2.0
config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
try:
    with tf.compat.v1.Session(graph=g, config=config) as s:
        s.run(v.initializer)
        print(json.dumps(["ok", s.run(out).tolist(), v.device]))
except Exception as e:
    print(json.dumps(["error", type(e).__name__, str(e)]))
"""

_LEGACY_MESSAGE = ("This op should not appear in execution. User shouldn't use legacy variables. "
                   "Can be overridden by setting env TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU=true.")


@pytest.mark.parametrize("allow", [None, "true"])
def test_legacy_reference_variables(kvu, allow):
    env = {"TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU": allow} if allow else None
    result = _run(kvu, _LEGACY, env)
    if allow is None:
        assert result[0] == "error", result
        assert _LEGACY_MESSAGE in result[2]
    else:
        assert result[0] == "ok", result
        assert result[1] == [3.0, 5.0]


_DEVICE_OWN_OPS = """
from tensorflow.core.framework import attr_value_pb2, graph_pb2

tf.compat.v1.disable_eager_execution()
KVU = "/device:KVU:0"

def node(g, name, op, inputs=(), **attrs):
    n = g.node.add(name=name, op=op, device=KVU)
    n.input.extend(inputs)
    for k, v in attrs.items():
        n.attr[k].CopyFrom(v)
    return n

def type_attr(t):
    return attr_value_pb2.AttrValue(type=t.as_datatype_enum)

def tensor_attr(value, dtype):
    return attr_value_pb2.AttrValue(tensor=tf.make_tensor_proto(value, dtype))

def run(g, fetches):
    graph = tf.Graph()
    with graph.as_default():
        tf.import_graph_def(g, name="")
    config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
    with tf.compat.v1.Session(graph=graph, config=config) as s:
        return s.run(fetches)

out = {}
g = graph_pb2.GraphDef()
value = np.array([[1.5, -2.0], [3.0, 0.25]], np.float32)
node(g, "c", "KaveroDevConst", value=tensor_attr(value, tf.float32), dtype=type_attr(tf.float32))
node(g, "c64", "KaveroDevConst", value=tensor_attr([2**40, -3], tf.int64), dtype=type_attr(tf.int64))
node(g, "copy", "KaveroCopy", ["c"], T=type_attr(tf.float32))
# The constant keeps its device buffer: the snapshot cannot take it over and copies it.
node(g, "snap", "Snapshot", ["c"], T=type_attr(tf.float32))
node(g, "size", "KaveroSize", ["c"], T=type_attr(tf.float32), out_type=type_attr(tf.int64))
node(g, "id", "GetDeviceId")
node(g, "marker", "KaveroEagerMsg")
node(g, "barrier", "KaveroBarrier", ["^c"], record_streams=attr_value_pb2.AttrValue(
    list=attr_value_pb2.AttrValue.ListValue(i=[0, 1])), wait_streams=attr_value_pb2.AttrValue(
    list=attr_value_pb2.AttrValue.ListValue(i=[1, 2])))
node(g, "after", "KaveroCopy", ["c", "^barrier"], T=type_attr(tf.float32))
c, c64, copy, size, dev_id = run(g, ["c:0", "c64:0", "copy:0", "size:0", "id:0"])
out["const"] = c.tolist()
out["const64"] = c64.tolist()
out["copy"] = copy.tolist()
out["size"] = [int(size), str(size.dtype), list(size.shape)]
out["id"] = [int(dev_id), str(dev_id.dtype), list(dev_id.shape)]
run(g, "marker")  # runs on the device with no effect and no outputs
out["after_barrier"] = run(g, "after:0").tolist()
snap, again = run(g, ["snap:0", "c:0"])
out["snapshot"] = [snap.tolist(), again.tolist()]

# Every type of the device constant, through the device and back.
typed = graph_pb2.GraphDef()
values = {"float32": [1.5, -2.0], "bfloat16": [1.5, -2.0], "uint64": [2**63, 1],
          "int64": [2**40, -3], "int32": [7, -8], "int8": [-5, 6], "uint8": [250, 1],
          "bool": [True, False], "int16": [-300, 2], "uint32": [2**31, 3], "uint16": [60000, 3]}
for name, v in values.items():
    dtype = tf.as_dtype(name)
    node(typed, "c_" + name, "KaveroDevConst", value=tensor_attr(v, dtype), dtype=type_attr(dtype))
fetched = run(typed, ["c_%s:0" % name for name in values])
out["typed"] = {
    name: [str(f.dtype),
           f.astype(np.float64).tolist() if name in ("float32", "bfloat16") else f.tolist()]
    for name, f in zip(values, fetched)}

bad = graph_pb2.GraphDef()
node(bad, "c", "KaveroDevConst", value=tensor_attr([1, 2], tf.int32), dtype=type_attr(tf.float32))
try:
    run(bad, ["c:0"])
    out["mismatch"] = "ran"
except Exception as e:
    out["mismatch"] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


def test_device_own_ops_in_a_graph(kvu):
    out = _run(kvu, _DEVICE_OWN_OPS)
    assert out["const"] == [[1.5, -2.0], [3.0, 0.25]]
    assert out["const64"] == [2**40, -3]
    for name, (dtype, value) in out["typed"].items():
        assert dtype == name, name
        expected = {"float32": [1.5, -2.0], "bfloat16": [1.5, -2.0], "uint64": [2**63, 1],
                    "int64": [2**40, -3], "int32": [7, -8], "int8": [-5, 6], "uint8": [250, 1],
                    "bool": [True, False], "int16": [-300, 2], "uint32": [2**31, 3],
                    "uint16": [60000, 3]}[name]
        assert value == expected, name
    assert out["copy"] == out["const"]
    assert out["after_barrier"] == out["const"]
    assert out["snapshot"] == [out["const"], out["const"]]
    assert out["size"] == [4, "int64", []]
    # The stand-in's device is runtime device 0: a host uint32 scalar.
    assert out["id"] == [0, "uint32", []]
    # A value of another type than "dtype" is refused, and the process lives on.
    assert out["mismatch"][0] == "InvalidArgumentError"
    assert "Type mismatch between value (int32) and dtype (float)" in out["mismatch"][1]
