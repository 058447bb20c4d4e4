"""The first device kernels in a real TensorFlow process.

- The registrations: before any device exists, the directly registered kernels and the device's
  own ops; after, the "KVU" kernels of every op of the basic tensor kernels, the
  argument/return-value kernels and the device utility kernels equal their table.
- Legacy reference variables: refused on "KVU" with soft placement off; on the CPU when
  TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU=true at load.
- KVU against CPU (kvu_tester.py): casts, reshapes, squeeze/expand-dims, fill/broadcast,
  zeros/ones-like, shapes, sizes, broadcast arguments, constants, identities, bitcasts and
  ensure-shape; a tf.function of only these ops runs with every node on "/device:KVU:0".

Fresh processes only where the switch is read once: before the first device, and the
legacy-variable switch.
"""
import json
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import child_env
from kvu_tester import Case, Raises, dt, kernel_def, on_host, t
from kvu_tester import kvu  # noqa: F401 (the fixture)


# Refusals of rows built in loops, by row name: the class and a fragment of each device's
# message (KVU's own where it words the refusal differently).
_REFUSALS = {
    "bargs_bad": {"expect_error": Raises("InvalidArgumentError",
                                         "Incompatible shapes: [0] vs. [2]")},
    "bad_size": {"expect_error": Raises("InvalidArgumentError",
                                        "Cannot bitcast from 4 to 3")},
    "bad_scalar": {"expect_error": Raises("InvalidArgumentError",
                                          "Cannot bitcast from 6 to 3")},
}


def _run(plugin, body, cwd, env=None):
    """Runs `body` in a fresh interpreter that loaded the plug-in; its last line is JSON."""
    script = "import json, sys\nimport numpy as np\nimport tensorflow as tf\n"
    script += "tf.load_library(sys.argv[1])\n" + body
    full_env = child_env(env)
    done = subprocess.run([sys.executable, "-c", script, str(plugin)], capture_output=True,
                          text=True, env=full_env, cwd=cwd, timeout=600, check=False)
    assert done.returncode == 0, done.stderr[-6000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- registrations ------------------------------------------------------------------------------

_F, _BF, _I8, _U8 = "DT_FLOAT", "DT_BFLOAT16", "DT_INT8", "DT_UINT8"
_I16, _U16 = "DT_INT16", "DT_UINT16"
_I32, _U32, _I64, _U64, _B = "DT_INT32", "DT_UINT32", "DT_INT64", "DT_UINT64", "DT_BOOL"
_RES, _STR = "DT_RESOURCE", "DT_STRING"
_IDENTITY = [_F, _BF, _I64, _I32, _I8, _I16, _U8, _U16, _U32, _B, _RES, _STR]
_CAST = [_F, _BF, _B, _I8, _I16, _I32, _I64, _U8, _U16, _U32, _U64]


_kernel = kernel_def


def _per_type(op, attr, types, host=(), extra=()):
    return [_kernel(op, [*extra, (attr, [t])], host) for t in types]


_EXPECTED = {
    "BroadcastGradientArgs": _per_type("BroadcastGradientArgs", "T", [_I32, _I64],
                                       ["s0", "s1", "r0", "r1"]),
    "Cast": [_kernel("Cast", [("SrcT", _CAST), ("DstT", _CAST)])],
    "EnsureShape": _per_type("EnsureShape", "T", [_F, _I8, _U8, _I16, _U16, _I32, _U32, _BF, _B]),
    "Identity": _per_type("Identity", "T", _IDENTITY + ["DT_VARIANT"]),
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
        for t in (_F, _BF, _I32, _I64) for i in (_I32, _I64)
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
    + _per_type("_Arg", "T", [_I32, _STR, _RES], ["output"])
    # An int32 argument that only launches read: its host buffer goes on as device memory.
    + [dict(_kernel("_Arg", [("T", [_I32])]), label="KaveroLaunchInput")],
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
        "AssignAdd", "AssignSub", "Variable", "VariableV2", "TemporaryVariable",
        "DestroyTemporaryVariable")},
}

def _canonical(defs):
    return sorted(json.dumps(d, sort_keys=True) for d in defs)


def test_registered_kernels_equal_their_tables(kvu):
    found = kvu.call("registered_kvu_kernels", sorted(_EXPECTED))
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


def test_load_registers_direct_kernels_and_ops_before_any_device(plugin, tmp_path):
    # No device is created here: the queued registrations have not run yet.
    out = _run(plugin, _BEFORE_DEVICE, tmp_path)
    assert out["direct"] == {"BroadcastTo": 18, "BroadcastArgs": 2, "ExpandDims": 12, "Fill": 8,
                             "OnesLike": 4, "Squeeze": 10, "Shape": 10, "ShapeN": 8, "NoOp": 1,
                             "Snapshot": 9, "_DeviceRetval": 1}
    assert not any(out["queued"].values()), out["queued"]
    assert all(out["ops"])


# ---- KVU against CPU ----------------------------------------------------------------------------

_X235 = np.arange(30, dtype=np.float32).reshape(2, 3, 5)


def test_host_side_shape_kernels_equal_cpu(kvu):
    # Their outputs live in host memory: nothing is launched on the device.
    def host(name, op, inputs, attrs=None):
        return Case(name, op, inputs, attrs or {}, launches=False, **_REFUSALS.get(name, {}))

    kvu.check([
        host("shape_int32", "Shape", {"input": t(_X235)}, {"out_type": dt("int32")}),
        host("shape_int64", "Shape", {"input": t(_X235)}, {"out_type": dt("int64")}),
        host("shape_scalar", "Shape", {"input": t(1.0)}),
        host("shape_bool", "Shape", {"input": t([[True, False]], "bool")}),
        host("shape_n", "ShapeN", {"input": [t([1.0]), t(2.0), t(np.zeros((1, 2, 3, 4)))]}),
        host("size_int32", "Size", {"input": t(_X235)}),
        host("size_int64", "Size", {"input": t(_X235)}, {"out_type": dt("int64")}),
        host("size_empty", "Size", {"input": t(np.zeros((3, 0)))}),
        host("bargs", "BroadcastArgs", {"s0": t([2, 1], "int32"), "s1": t([1, 3], "int32")}),
        host("bargs64", "BroadcastArgs", {"s0": t([1, 1], "int64"), "s1": t([5], "int64")}),
        host("bargs_scalar", "BroadcastArgs", {"s0": t([], "int32"), "s1": t([2, 3], "int32")}),
        host("bargs_bad", "BroadcastArgs", {"s0": t([0], "int32"), "s1": t([2], "int32")}),
        host("bgrad", "BroadcastGradientArgs", {"s0": t([2, 3], "int32"), "s1": t([3], "int32")}),
        host("bgrad_ones", "BroadcastGradientArgs",
             {"s0": t([1, 1], "int32"), "s1": t([5], "int32")}),
        host("bgrad_empty", "BroadcastGradientArgs",
             {"s0": t([0], "int32"), "s1": t([1], "int32")}),
    ])


def test_identities_of_float_string_and_resource_equal_cpu(kvu):
    # Identities hand their input's buffer on: they launch nothing.
    kvu.check([
        Case("identity", "Identity", {"input": t([[1.5, -2.0]])}, launches=False),
        Case("identity_string", "Identity", {"input": t(["a", "bc"], "string")}, launches=False),
        Case("identity_resource", "read_through_identity_of_handle", {"value": t([1.0, 2.0])},
             launches=False),
        Case("stop_gradient", "StopGradient", {"input": t([3.0, 4.0])}, launches=False),
        Case("identity_n", "IdentityN", {"input": [t([1.0]), t([2, 3], "int32")]},
             launches=False),
        Case("snapshot", "Snapshot", {"input": t([7, 8, 9], "int32")}, launches=False),
        Case("snapshot_bool", "Snapshot", {"input": t([True, False], "bool")}, launches=False),
    ])


def test_bitcasts_equal_cpu_and_refuse_incompatible_sizes(kvu):
    f = t([[1.0, -2.5, 3.25], [0.0, 1e-3, -7.0]])

    def bitcast(name, x, to, **kw):
        return Case(name, "Bitcast", {"input": x}, {"type": dt(to)}, launches=False, **kw,
        **_REFUSALS.get(name, {}))

    results = kvu.check([
        bitcast("f32_i32", f, "int32"),
        bitcast("f32_u8", f, "uint8"),
        bitcast("u8_i32", t(np.arange(20).reshape(5, 4), "uint8"), "int32"),
        bitcast("i32_i32", t([1, 2, 3], "int32"), "int32"),
        bitcast("empty", t(np.zeros((0, 4)), "uint8"), "int32"),
        bitcast("scalar_f32_u8", t(1.0), "uint8"),
        bitcast("bf16_i16", t([1.0, -2.0], "bfloat16"), "int16"),
        bitcast("bad_size", t(np.zeros((5, 3)), "uint8"), "int32",
                error=Raises("InvalidArgumentError", "Cannot bitcast from 4 to 3")),
        bitcast("bad_scalar", t(1, "int8"), "int32",
                error=Raises("InvalidArgumentError", "Cannot bitcast from 6 to 3")),
    ])
    assert results["scalar_f32_u8"]["kvu"][1][0]["value"].shape == (4,)
    for name in ("bad_size", "bad_scalar"):
        assert results[name]["cpu"][:2] == ["error", "InvalidArgumentError"], name


_CAST_TYPES = ["float32", "bfloat16", "bool", "int8", "int16", "int32", "int64", "uint8",
               "uint16", "uint32", "uint64"]


def test_casts_over_all_type_pairs_equal_cpu(kvu):
    # Values every type holds exactly, so that each pair has one right answer.
    base = [0, 1, 2, 7, 100, 0, 1, 5]
    cases = [Case(f"{s}->{d}", "Cast", {"x": t(base, s)}, {"DstT": dt(d)})
             for s in _CAST_TYPES for d in _CAST_TYPES]
    special = [np.nan, np.inf, -np.inf, 1.00390625, -0.0, 3.4e38, 1.5e-38]
    cases += [
        Case("special f32->bf16", "Cast", {"x": t(special)}, {"DstT": dt("bfloat16")},
             zero_sign=True),
        Case("special bf16->f32", "Cast", {"x": t(special, "bfloat16")}, {"DstT": dt("float32")},
             zero_sign=True),
        Case("special f32->bool", "Cast", {"x": t(special)}, {"DstT": dt("bool")}),
        Case("negative f32->i32", "Cast", {"x": t([-1.7, -0.5, 2.9])}, {"DstT": dt("int32")}),
        Case("wrap i32->i8", "Cast", {"x": t([300, -129, 127], "int32")}, {"DstT": dt("int8")}),
        Case("empty", "Cast", {"x": t(np.zeros((0, 3)))}, {"DstT": dt("int32")}, launches=False),
        Case("empty f32->bool", "Cast", {"x": t(np.zeros((0, 3)))}, {"DstT": dt("bool")},
             launches=False),
    ]
    kvu.check(cases)


def test_reshape_squeeze_expand_dims_equal_cpu(kvu):
    x = t(np.arange(6).reshape(2, 3))
    ones = t(np.ones((1, 2, 1, 3)))

    # Each copies its input into a new device buffer (one launch); empty ones launch nothing.
    def reshape(name, tensor, shape, **kw):
        return Case(name, "Reshape", {"tensor": tensor, "shape": shape}, **kw)

    def squeeze(name, tensor, axis=(), **kw):
        return Case(name, "Squeeze", {"input": tensor}, {"axis": list(axis)}, **kw)

    def expand(name, tensor, axis, **kw):
        return Case(name, "ExpandDims", {"input": tensor, "axis": axis}, **kw)

    i32 = lambda v: t(v, "int32")  # noqa: E731
    results = kvu.check([
        reshape("reshape_-1", x, i32([-1])),
        reshape("reshape_3_-1", x, i32([3, -1])),
        reshape("reshape_int64", x, t([1, 6], "int64")),
        reshape("reshape_scalar", t([5.0]), i32(np.zeros(0))),
        reshape("reshape_empty", t(np.zeros((0, 5))), i32([0, -1]), launches=False),
        reshape("reshape_bad_multiple", x, i32([4, -1]),
                expect_error=Raises("InvalidArgumentError",
                                    "Input to reshape is a tensor with 6 values",
                                    "requires a multiple of 4")),
        reshape("reshape_two_unknown", x, i32([-1, -1]),
                expect_error=Raises("InvalidArgumentError",
                                    "Only one input size may be -1, not both 0 and 1")),
        reshape("reshape_one_to_empty", t([5.0]), i32([0]),
                expect_error=Raises("InvalidArgumentError",
                                    "Input to reshape is a tensor with 1 values",
                                    "requested shape has 0")),
        reshape("reshape_bool", t([True, False, True, True], "bool"), i32([2, 2])),
        squeeze("squeeze_all", ones),
        squeeze("squeeze_neg", ones, [-2]),
        squeeze("squeeze_bad", ones, [1],
                expect_error=Raises("InvalidArgumentError",
                                    "Can not squeeze dim[1], expected a dimension of 1, got 2")),
        squeeze("squeeze_range", ones, [4],
                expect_error=Raises("InvalidArgumentError",
                                    "Tried to squeeze dim index 4 for tensor with 4 dimensions.")),
        squeeze("squeeze_empty", t(np.zeros((0, 1))), launches=False),
        expand("expand_0", x, i32(0)),
        expand("expand_-1", x, i32(-1)),
        expand("expand_-3", x, i32(-3)),
        expand("expand_scalar", t(3.0), i32(0)),
        expand("expand_int64_axis", x, t(1, "int64")),
        expand("expand_empty", t(np.zeros((0, 3))), i32(0), launches=False),
        # A bad axis is refused as TensorFlow's CPU kernel refuses it.
        expand("expand_bad", x, i32(3),
               expect_error=Raises("InvalidArgumentError",
                                   "Tried to expand dim index 3 for tensor with 2 dimensions.")),
        expand("expand_bad_negative", x, i32(-4),
               expect_error=Raises("InvalidArgumentError",
                                   "Tried to expand dim index -4 for tensor with 2 dimensions.")),
        expand("expand_two_axes", x, i32([0, 1]),
               expect_error=Raises("InvalidArgumentError",
                                   "'dim' must be a tensor with a single value")),
    ])


def _fill_cases(rank):
    """Fill, ZerosLike, OnesLike and BroadcastTo producing rank `rank`; none of them is on the
    high-rank list, so above rank 5 each runs on the host."""
    shape = [2 if i % 3 == 0 else 1 for i in range(rank)]
    cases = [
        Case(f"fill_{rank}", "Fill", {"dims": t(shape, "int32"), "value": t(2.5)},
             host=on_host("Fill", rank)),
        Case(f"fill_int_{rank}", "Fill", {"dims": t(shape, "int64"), "value": t(7, "int32")},
             host=on_host("Fill", rank)),
        # Keras' int64 counters start from such a fill; the value needs all 64 bits.
        Case(f"fill_int64_{rank}", "Fill",
             {"dims": t(shape, "int32"), "value": t(-(2**40) - 3, "int64")},
             host=on_host("Fill", rank)),
        Case(f"zeros_like_{rank}", "ZerosLike", {"x": t(np.full(shape, 3), "int32")},
             host=on_host("ZerosLike", rank)),
        Case(f"ones_like_{rank}", "OnesLike", {"x": t(np.full(shape, 3.0))},
             host=on_host("OnesLike", rank)),
    ]
    if rank > 5:
        # Computed in float on the host and rounded back.
        cases.append(Case(f"fill_bf16_{rank}", "Fill",
                          {"dims": t(shape, "int32"), "value": t(2.7, "bfloat16")},
                          host=on_host("Fill", rank)))
    if 0 < rank < 8:
        cases.append(Case(f"broadcast_{rank + 1}", "BroadcastTo",
                          {"input": t([4.0, 5.0] if shape[-1] == 2 else [4.0]),
                           "shape": t([3] + shape, "int32")},
                          host=on_host("BroadcastTo", rank + 1)))
    return cases


def test_fill_broadcast_zeros_ones_over_ranks_equal_cpu(kvu):
    cases = [c for rank in range(6) for c in _fill_cases(rank)]
    cases += [
        Case("fill_empty", "Fill", {"dims": t([0, 3], "int32"), "value": t(1.0)}, launches=False),
        Case("fill_negative", "Fill", {"dims": t([-1], "int32"), "value": t(1.0)},
             expect_error=Raises("InvalidArgumentError", "Dimension -1 must be >= 0")),
        Case("zeros_like_empty", "ZerosLike", {"x": t(np.zeros((2, 0)))}, launches=False),
        # An empty result is the input handed on, as ZerosLike's: no node to launch.
        Case("ones_like_empty", "OnesLike", {"x": t(np.zeros((2, 0)))}, launches=False),
        Case("ones_like_int8", "OnesLike", {"x": t([[1, 2]], "int8")}),
        Case("ones_like_bf16", "OnesLike", {"x": t([[1, 2]], "bfloat16")}),
        Case("zeros_like_bool", "ZerosLike", {"x": t([True, True], "bool")}),
        Case("broadcast_same", "BroadcastTo",
             {"input": t([[1, 2], [3, 4]], "int32"), "shape": t([2, 2], "int32")}),
        Case("broadcast_scalar", "BroadcastTo", {"input": t(9.0), "shape": t([2, 3], "int32")}),
        Case("broadcast_to_empty", "BroadcastTo",
             {"input": t([1.0, 2.0, 3.0]), "shape": t([0, 3], "int32")}, launches=False),
        Case("broadcast_bad", "BroadcastTo", {"input": t([1.0, 2.0]), "shape": t([3], "int32")},
             expect_error=Raises("InvalidArgumentError", "Incompatible shapes: [2] vs. [3]")),
        Case("broadcast_rank", "BroadcastTo",
             {"input": t(np.ones((2, 3))), "shape": t([3], "int32")},
             expect_error=Raises("InvalidArgumentError",
                                 "Rank of input (2) must be no greater than rank of output shape")),
    ]
    kvu.check(cases)


def test_fill_broadcast_zeros_ones_of_high_ranks_run_on_the_host(kvu):
    # Ranks 6 to 8 are beyond the device's rank for these ops: each runs on the host, gives the
    # CPU's result on KVU and launches nothing.
    kvu.check([c for rank in (6, 7, 8) for c in _fill_cases(rank)])


def test_ensure_shape_and_constants_equal_cpu(kvu):
    x = t([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    cases = [
        # A passing EnsureShape copies its input (one launch).
        Case("ensure_ok", "ensure_shape", {"x": x}, {"shape": [None, 3]}),
        Case("ensure_unknown_rank", "ensure_shape", {"x": x}, {"shape": None}),
        Case("ensure_bad", "ensure_shape", {"x": x}, {"shape": [3, 2]},
             expect_error=Raises("InvalidArgumentError",
                                 "Shape of tensor dummy_input [2,3] is not compatible",
                                 "expected shape [3,2]")),
        Case("ensure_empty_bad", "ensure_shape", {"x": t(np.zeros((0, 3)))}, {"shape": [2, 3]},
             expect_error=Raises("InvalidArgumentError",
                                 "Shape of tensor dummy_input [0,3] is not compatible",
                                 "expected shape [2,3]")),
        Case("ensure_empty_ok", "ensure_shape", {"x": t(np.zeros((0, 3)))},
             {"shape": [None, 3]}, launches=False),
    ]
    values = {
        "float32": [1.5, -2.0], "bfloat16": [1.5, -2.0], "int64": [2**40, -3],
        "int32": [7, -8], "int8": [-5, 6], "uint8": [250, 1], "int16": [-300, 2],
        "uint16": [60000, 3], "bool": [True, False], "string": ["x", "yz"],
    }
    for name, v in values.items():
        # A constant returned by a function is a cluster of its own, one launch; the placement
        # passes put int64 ones on the host, and strings never are device values.
        cases.append(Case("const_" + name, "constant_in_function", {},
                          {"value": v, "dtype": dt(name)},
                          launches=name not in ("string", "int64")))
        if name != "string":
            cases.append(Case("const_use_" + name, "constant_used_in_function", {},
                              {"value": v, "dtype": dt(name)}, launches=False))
    kvu.check(cases)


def test_tf_function_of_these_ops_runs_wholly_on_kvu(kvu):
    result = kvu.call("placement_of_shape_ops_function")
    assert result["kvu"] == result["expected"]
    # (node, op, device) of every node of the function's partition graphs as they ran.
    placed = result["placed"]
    assert {"Cast", "Reshape", "Squeeze", "ExpandDims", "BroadcastTo", "ZerosLike", "OnesLike",
            "Fill", "Identity"} <= {p[1] for p in placed}
    off_device = [p for p in placed if not p[2].endswith("device:KVU:0")]
    assert not off_device, off_device
    assert min(result["launched"]) > 0, result["launched"]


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

_LEGACY_MESSAGE = (" is a reference-variable op, which KVU does not run: use resource variables "
                   "(tf.Variable, or use_resource=True), or set "
                   "TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU=true to place reference variables on "
                   "the CPU.")


@pytest.mark.parametrize("allow", [None, "true"])
def test_legacy_reference_variables(plugin, tmp_path, allow):
    env = {"TF_KAVERO_ALLOW_LEGACY_VARIABLES_ON_CPU": allow} if allow else None
    result = _run(plugin, _LEGACY, tmp_path, env)
    if allow is None:
        # A request the device does not serve: UNIMPLEMENTED, naming the op and the switch.
        assert result[:2] == ["error", "UnimplementedError"], result
        assert re.search(r"\b(VariableV2|Assign|AssignAdd) \(node '[^']+'\)" +
                         re.escape(_LEGACY_MESSAGE), result[2]), result
    else:
        assert result[0] == "ok", result
        assert result[1] == [3.0, 5.0]


def test_device_own_ops_in_a_graph(kvu):
    out = kvu.call("device_own_ops")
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
