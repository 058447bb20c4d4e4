"""Resource variables living on "/device:KVU:0", in a real TensorFlow process.

- Create, read, assign, assign-add and assign-sub on KVU equal the same steps on the CPU, for
  every registered value type (float32, int32, bfloat16).
- Several Python threads adding into one KVU variable end with the exact total.
- A tf.function given the same variable twice (read through one argument, add through the
  other) completes and equals the CPU.
- A value read before an assignment or an update keeps its old contents.
- Initialization and shape queries, handle destruction, and the error texts of reads and
  updates.
- With TF_REWRITE_VARIABLES the variable keeps its buffer: a value of another shape is refused
  and the variable is left unchanged.
- The variables of a small Keras Dense layer built under the KVU device scope live on KVU.
- The "KVU" kernels of the variable ops, their type constraints and host-memory arguments, equal
  their table.

Every scenario runs in a fresh interpreter: device creation and the environment switches are
process-wide.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest


KVU_KEY = "/device:KVU:0"
CPU_KEY = "/device:CPU:0"

# Shared by the scenarios: values as float lists, errors as (kind, message).
_HELPERS = """
KVU = "/device:KVU:0"
CPU = "/device:CPU:0"

def val(t):
    return tf.cast(t, tf.float32).numpy().tolist()

def attempt(fn):
    try:
        return ["ok", fn()]
    except tf.errors.OpError as e:
        return ["error", type(e).__name__, e.message]
"""


def _run(plugin, body, env=None):
    script = "import json, sys, threading\nimport numpy as np\nimport tensorflow as tf\n"
    script += "tf.load_library(sys.argv[1])\n" + _HELPERS + textwrap.dedent(body)
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith("TF_KAVERO_") and k not in ("TF_REWRITE_VARIABLES",
                                                              "TF_CLUSTER_VARIABLES")}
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


def test_create_read_assign_add_sub_equal_cpu_for_each_type(kvu):
    out = _run(kvu, """
    def steps(device, dtype):
        with tf.device(device):
            v = tf.Variable(tf.constant([[1, 2, 3], [4, 5, 6]], dtype))
            first = val(v.read_value())
            v.assign(tf.constant([[7, 8, 9], [10, 11, 12]], dtype))
            assigned = val(v.read_value())
            v.assign_add(tf.constant([[1, 1, 2], [2, 3, 3]], dtype))
            added = val(v.read_value())
            v.assign_sub(tf.constant([[4, 0, 1], [0, 5, 20]], dtype))
            subbed = val(v.read_value())
            return {"device": v.handle.device, "values": [first, assigned, added, subbed]}
    print(json.dumps({d.name: {dev: steps(dev, d) for dev in (KVU, CPU)}
                      for d in (tf.float32, tf.int32, tf.bfloat16)}))
    """)
    for dtype, res in sorted(out.items()):
        assert "KVU:0" in res[KVU_KEY]["device"], dtype
        assert res[KVU_KEY]["values"] == res[CPU_KEY]["values"], dtype
        # The steps did change the value: a kernel that writes nothing would not pass.
        assert res[KVU_KEY]["values"][-1] == [[4, 9, 10], [12, 9, -5]], dtype


def test_threads_adding_into_one_variable_end_with_the_exact_total(kvu):
    out = _run(kvu, """
    with tf.device(KVU):
        v = tf.Variable(tf.zeros([4], tf.int32))
        f = tf.Variable(tf.zeros([3], tf.float32))
    one_i = tf.constant([1, 2, 3, 4], tf.int32)
    one_f = tf.constant([1.0, 0.5, 2.0], tf.float32)
    def work():
        for _ in range(40):
            v.assign_add(one_i)
            f.assign_add(one_f)
    threads = [threading.Thread(target=work) for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"int": val(v.read_value()), "float": val(f.read_value()),
                      "device": v.handle.device}))
    """)
    assert "KVU:0" in out["device"]
    assert out["int"] == [200, 400, 600, 800]
    assert out["float"] == [200.0, 100.0, 400.0]


def test_function_given_the_same_variable_twice_equals_cpu(kvu):
    out = _run(kvu, """
    @tf.function
    def f(a, b):
        before = a.read_value()
        b.assign_add(before * 2.0)
        b.assign_sub(tf.ones_like(before))
        return before, a.read_value()

    res = {}
    for dev in (KVU, CPU):
        with tf.device(dev):
            v = tf.Variable([1.0, -2.0, 3.5])
        r1 = f(v, v)
        r2 = f(v, v)
        res[dev] = [val(r1[0]), val(r1[1]), val(r2[0]), val(r2[1]), val(v.read_value())]
    print(json.dumps(res))
    """)
    assert out[KVU_KEY] == out[CPU_KEY]
    assert out[KVU_KEY][-1] == [5.0, -22.0, 27.5]


def test_values_read_before_a_write_keep_their_contents(kvu):
    out = _run(kvu, """
    res = {}
    for dev in (KVU, CPU):
        with tf.device(dev):
            v = tf.Variable([1.0, 2.0, 3.0])
            r0 = v.read_value()
            v.assign_add([10.0, 10.0, 10.0])
            r1 = v.read_value()
            v.assign([7.0, 8.0, 9.0])
            r2 = v.read_value()
            v.assign_sub([1.0, 1.0, 1.0])
            res[dev] = [val(r0), val(r1), val(r2), val(v.read_value())]
    print(json.dumps(res))
    """)
    assert out[KVU_KEY] == out[CPU_KEY]
    assert out[KVU_KEY] == [[1.0, 2.0, 3.0], [11.0, 12.0, 13.0], [7.0, 8.0, 9.0],
                            [6.0, 7.0, 8.0]]


def test_queries_destruction_and_errors(kvu):
    out = _run(kvu, """
    def scenario(dev):
        r = {}
        with tf.device(dev):
            h = tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[2, 3], shared_name="query_var")
            s = tf.raw_ops.VarHandleOp(dtype=tf.int32, shape=[], shared_name="scalar_var")
            init = lambda x: bool(tf.raw_ops.VarIsInitializedOp(resource=x).numpy())
            r["fresh"] = init(h)
            r["read_missing"] = attempt(lambda: val(tf.raw_ops.ReadVariableOp(
                resource=h, dtype=tf.float32)))
            tf.raw_ops.AssignVariableOp(resource=h, value=tf.ones([2, 3]))
            tf.raw_ops.AssignVariableOp(resource=s, value=tf.constant(5))
            r["assigned"] = init(h)
            r["shape32"] = tf.raw_ops.VariableShape(input=h, out_type=tf.int32).numpy().tolist()
            r["shape64"] = tf.raw_ops.VariableShape(input=h, out_type=tf.int64).numpy().tolist()
            r["scalar_shape"] = tf.raw_ops.VariableShape(input=s).numpy().tolist()
            r["read_wrong_type"] = attempt(lambda: val(tf.raw_ops.ReadVariableOp(
                resource=h, dtype=tf.int32)))
            r["add_wrong_shape"] = attempt(lambda: tf.raw_ops.AssignAddVariableOp(
                resource=h, value=tf.ones([3])) and None)
            r["after_failed_add"] = val(tf.raw_ops.ReadVariableOp(resource=h, dtype=tf.float32))
            # Another shape by assignment is allowed: the variable takes the new shape.
            tf.raw_ops.AssignVariableOp(resource=h, value=tf.fill([4], 2.0))
            r["reshaped"] = val(tf.raw_ops.ReadVariableOp(resource=h, dtype=tf.float32))
            tf.raw_ops.DestroyResourceOp(resource=h)
            r["destroyed"] = init(h)
            r["destroy_missing"] = attempt(lambda: tf.raw_ops.DestroyResourceOp(
                resource=h, ignore_lookup_error=False) and None)
            r["destroy_missing_ignored"] = attempt(lambda: tf.raw_ops.DestroyResourceOp(
                resource=h, ignore_lookup_error=True) and None)
            r["shape_missing"] = attempt(lambda: tf.raw_ops.VariableShape(input=h).numpy().tolist())
        return r
    print(json.dumps({dev: scenario(dev) for dev in (KVU, CPU)}))
    """)
    kvu_r, cpu_r = out[KVU_KEY], out[CPU_KEY]
    for key in ("fresh", "assigned", "shape32", "shape64", "scalar_shape", "after_failed_add",
                "reshaped", "destroyed", "destroy_missing_ignored"):
        assert kvu_r[key] == cpu_r[key], key
    for key in ("read_missing", "read_wrong_type", "add_wrong_shape", "destroy_missing",
                "shape_missing"):
        assert kvu_r[key][0] == "error" and kvu_r[key][1] == cpu_r[key][1], (key, kvu_r, cpu_r)
    assert (kvu_r["fresh"], kvu_r["assigned"], kvu_r["destroyed"]) == (False, True, False)
    assert kvu_r["shape32"] == kvu_r["shape64"] == [2, 3]
    assert kvu_r["scalar_shape"] == []
    assert kvu_r["reshaped"] == [2.0, 2.0, 2.0, 2.0]
    assert kvu_r["read_missing"][1] == "FailedPreconditionError"
    assert kvu_r["read_missing"][2].startswith(
        "Error while reading resource variable query_var from Container: localhost. "
        "This could mean that the variable was uninitialized.")
    assert kvu_r["read_wrong_type"][2].startswith(
        "Trying to read variable with wrong dtype. Expected int32 got float")
    assert kvu_r["add_wrong_shape"][1] == "InvalidArgumentError"
    assert kvu_r["add_wrong_shape"][2].startswith(
        "Cannot update variable with shape [2,3] using a Tensor with shape [3], "
        "shapes must be equal.")
    assert kvu_r["destroy_missing"][1] == "NotFoundError"


def test_unnamed_handles_in_one_function_are_distinct_variables(kvu):
    out = _run(kvu, """
    @tf.function
    def g():
        a = tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[], shared_name="")
        b = tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[], shared_name="")
        tf.raw_ops.AssignVariableOp(resource=a, value=1.0)
        tf.raw_ops.AssignVariableOp(resource=b, value=2.0)
        return (tf.raw_ops.ReadVariableOp(resource=a, dtype=tf.float32),
                tf.raw_ops.ReadVariableOp(resource=b, dtype=tf.float32))
    with tf.device(KVU):
        r = g()
    print(json.dumps([val(r[0]), val(r[1])]))
    """)
    assert out == [1.0, 2.0]


_REWRITE = """
def scenario(name):
    with tf.device(KVU):
        h = tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[2], shared_name=name)
        tf.raw_ops.AssignVariableOp(resource=h, value=tf.constant([1.0, 2.0]))
        tf.raw_ops.AssignVariableOp(resource=h, value=tf.constant([3.0, 4.0]))
        tf.raw_ops.AssignAddVariableOp(resource=h, value=tf.constant([0.5, 0.5]))
        steady = val(tf.raw_ops.ReadVariableOp(resource=h, dtype=tf.float32))
        wider = attempt(lambda: tf.raw_ops.AssignVariableOp(
            resource=h, value=tf.constant([5.0, 6.0, 7.0])) and None)
        after = val(tf.raw_ops.ReadVariableOp(resource=h, dtype=tf.float32))
    return {"steady": steady, "wider": wider, "after": after}
print(json.dumps({n: scenario(n) for n in ("rewritten_var", "global_step")}))
"""


def test_rewritten_variable_refuses_a_value_of_another_shape(kvu):
    out = _run(kvu, _REWRITE, env={"TF_REWRITE_VARIABLES": "1"})
    rewritten = out["rewritten_var"]
    assert rewritten["steady"] == [3.5, 4.5]
    assert rewritten["wider"][:2] == ["error", "InvalidArgumentError"]
    assert rewritten["wider"][2].startswith(
        "Trying to assign variable with shape [2] using a Tensor with shape [3]")
    assert rewritten["after"] == [3.5, 4.5]
    # The bookkeeping names keep TensorFlow's assignment: the variable takes the new value.
    kept = out["global_step"]
    assert kept["steady"] == [3.5, 4.5]
    assert kept["wider"] == ["ok", None]
    assert kept["after"] == [5.0, 6.0, 7.0]


def test_keras_dense_layer_variables_live_on_kvu(kvu):
    out = _run(kvu, """
    with tf.device(KVU):
        layer = tf.keras.layers.Dense(3, kernel_initializer="ones", bias_initializer="zeros")
        layer.build((None, 4))
        y = layer(tf.constant([[1.0, 2.0, 3.0, 4.0]]))
        layer.bias.assign_add([1.0, 2.0, 3.0])
    print(json.dumps({"devices": [v.handle.device for v in layer.variables],
                      "y": val(y), "bias": val(layer.bias.read_value()),
                      "kernel": val(layer.kernel.read_value())}))
    """)
    assert len(out["devices"]) == 2
    assert all("KVU:0" in d for d in out["devices"]), out["devices"]
    assert out["y"] == [[10.0, 10.0, 10.0]]
    assert out["bias"] == [1.0, 2.0, 3.0]
    assert out["kernel"] == [[1.0] * 3] * 4


_F, _I32, _BF, _I64 = "DT_FLOAT", "DT_INT32", "DT_BFLOAT16", "DT_INT64"


def _kernel(op, constraints=(), host=()):
    d = {"op": op, "deviceType": "KVU"}
    if constraints:
        d["constraint"] = [{"name": n, "allowedValues": {"list": {"type": list(t)}}}
                           for n, t in constraints]
    if host:
        d["hostMemoryArg"] = list(host)
    return d


_EXPECTED_KERNELS = {
    "VarHandleOp": [_kernel("VarHandleOp", [("dtype", [t])], ["resource"])
                    for t in (_F, _I32, _BF)],
    "_VarHandlesOp": [_kernel("_VarHandlesOp", [("dtypes", [_F, _I32, _BF])], ["resources"])],
    "DestroyResourceOp": [_kernel("DestroyResourceOp", host=["resource"])],
    "ReadVariableOp": [_kernel("ReadVariableOp", host=["resource"])],
    "AssignVariableOp": [_kernel("AssignVariableOp", [("dtype", [t])], ["resource"])
                         for t in (_F, _I32, _BF)],
    "AssignAddVariableOp": [_kernel("AssignAddVariableOp", [("dtype", [t])], ["resource"])
                            for t in (_F, _I32, _BF)],
    "AssignSubVariableOp": [_kernel("AssignSubVariableOp", [("dtype", [t])], ["resource"])
                            for t in (_F, _I32, _BF)],
    "VarIsInitializedOp": [_kernel("VarIsInitializedOp", host=["resource", "is_initialized"])],
    "VariableShape": [_kernel("VariableShape", [("out_type", [o])], ["input", "output"])
                      for o in (_I32, _I64)],
}


def test_registered_variable_kernels_equal_their_table(kvu):
    found = _run(kvu, """
    from google.protobuf import json_format
    from tensorflow.python.framework import kernels
    tf.config.list_logical_devices()  # creates the device: the queued registrations run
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
