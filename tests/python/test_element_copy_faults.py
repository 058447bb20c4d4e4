"""A refused copy fails the list or tensor-array kernel that made it, and the next step runs.

The TensorList and TensorArray kernels move element data only with copies through the device
context: from host to device (TensorArray reads, gathers and concats, TensorListStack, the zeros
of an unset list element) or within the device (TensorListFromTensor, TensorListSplit). Each row
builds a graph on KVU in a session, runs it once, then has the stand-in refuse every copy of
the row's direction (its fault switch, set through its control API): the step must fail with
the copy's DATA_LOSS at the row's kernel, not pass with stale or missing data. With the switch
off again the same step gives the first run's values.

Clustering is off so that the only copies of the row's direction in a step are the kernel's
own; placement is hard (soft placement off, TF_PLACER_FALLBACK=0).
"""
import json
import textwrap

import pytest

from conftest import run_python, runtime_path

_CHILD = textwrap.dedent(
    """
    import ctypes, json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    runtime = ctypes.CDLL(sys.argv[2])
    tf.compat.v1.disable_eager_execution()
    tf.compat.v1.disable_control_flow_v2()
    f32 = tf.float32
    raw = tf.raw_ops

    def rows():
        # Held on the device, so a step moves no data to it but the kernels' own.
        return DATA.read_value()

    def ta_read():
        ta = tf.TensorArray(f32, size=2).write(1, rows()[0])
        return tf.identity(ta.read(1), name="probe"), "TensorArrayReadV3"

    def ta_gather():
        ta = tf.TensorArray(f32, size=3).scatter([0, 1, 2], rows())
        return tf.identity(ta.gather([2, 0]), name="probe"), "TensorArrayGatherV3"

    def ta_concat():
        ta = tf.TensorArray(f32, size=2, infer_shape=False).write(0, rows())
        ta = ta.write(1, rows()[:1])
        return tf.identity(ta.concat(), name="probe"), "TensorArrayConcatV3"

    def list_stack():
        handle = raw.TensorListFromTensor(tensor=rows(), element_shape=[2])
        stacked = raw.TensorListStack(input_handle=handle, element_shape=[2], element_dtype=f32)
        return tf.identity(stacked, name="probe"), "TensorListStack"

    def list_from_tensor():
        handle = raw.TensorListFromTensor(tensor=rows(), element_shape=[2])
        item = raw.TensorListGetItem(input_handle=handle, index=2, element_shape=[2],
                                     element_dtype=f32)
        return tf.identity(item, name="probe"), "TensorListFromTensor"

    def list_split():
        handle = raw.TensorListSplit(tensor=rows(), element_shape=[-1, 2],
                                     lengths=tf.constant([1, 2], tf.int64))
        item = raw.TensorListGetItem(input_handle=handle, index=1, element_shape=[-1, 2],
                                     element_dtype=f32)
        return tf.identity(item, name="probe"), "TensorListSplit"

    def fed_count():
        # Fed, so that no pass folds the list of unset elements into a constant.
        with tf.device("/device:CPU:0"):
            count = tf.compat.v1.placeholder_with_default(3, [])
        return count

    def list_get_item_of_unset():
        handle = raw.TensorListReserve(element_shape=[2], num_elements=fed_count(),
                                       element_dtype=f32)
        item = raw.TensorListGetItem(input_handle=handle, index=1, element_shape=[2],
                                     element_dtype=f32)
        return tf.identity(item, name="probe"), "TensorListGetItem"

    def list_pop_back_of_unset():
        handle = raw.TensorListReserve(element_shape=[2], num_elements=fed_count(),
                                       element_dtype=f32)
        _, item = raw.TensorListPopBack(input_handle=handle, element_shape=[2],
                                        element_dtype=f32)
        return tf.identity(item, name="probe"), "TensorListPopBack"

    def outcome(sess, fetch):
        try:
            return ["ok", np.asarray(sess.run(fetch)).tolist()]
        except tf.errors.OpError as e:
            return ["error", type(e).__name__, e.message]

    build, direction = globals()[sys.argv[3]], sys.argv[4]
    graph = tf.Graph()
    with graph.as_default(), tf.device("/device:KVU:0"):
        DATA = tf.Variable([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
        fetch, op_type = build()
        init = tf.compat.v1.global_variables_initializer()
    kernel_nodes = [op.name for op in graph.get_operations() if op.type == op_type]
    config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
    with tf.compat.v1.Session(graph=graph, config=config) as s:
        s.run(init)
        first = outcome(s, fetch)
        assert runtime.kvusim_set_fault(b"copy", direction.encode()) == 0
        refused = outcome(s, fetch)
        assert runtime.kvusim_set_fault(b"copy", b"") == 0
        again = outcome(s, fetch)
    print(json.dumps({"first": first, "refused": refused, "again": again,
                      "kernel_nodes": kernel_nodes}))
    """
)

# row: (the copy direction its kernel uses, the value the step fetches)
_ROWS = {
    "ta_read": ("h2d", [1.0, 2.0]),
    "ta_gather": ("h2d", [[5.0, 6.0], [1.0, 2.0]]),
    "ta_concat": ("h2d", [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [1.0, 2.0]]),
    "list_stack": ("h2d", [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
    "list_from_tensor": ("d2d", [5.0, 6.0]),
    "list_split": ("d2d", [[3.0, 4.0], [5.0, 6.0]]),
    "list_get_item_of_unset": ("h2d", [0.0, 0.0]),
    "list_pop_back_of_unset": ("h2d", [0.0, 0.0]),
}


@pytest.mark.parametrize("row", sorted(_ROWS))
def test_a_refused_element_copy_fails_its_kernel(plugin, tmp_path, row):
    direction, value = _ROWS[row]
    done = run_python(_CHILD, plugin, runtime_path(), row, direction, cwd=tmp_path, timeout=300,
                      env={"TF_DISABLE_VORUDE": "1", "TF_PLACER_FALLBACK": "0",
                           "TF_CPP_MIN_LOG_LEVEL": "2"})
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["first"] == ["ok", value], out["first"]
    status, cls, message = out["refused"]
    assert (status, cls) == ("error", "DataLossError"), out["refused"]
    # The failure is reported at the kernel that made the copy.
    (node,) = out["kernel_nodes"]
    assert "{{node %s}}" % node in message, (node, message)
    assert out["again"] == ["ok", value], out["again"]
