"""TensorArray kernels on KVU in control-flow-v1 graphs run by a session, against the same graphs
on TensorFlow's CPU.

Control flow v2 is off, soft placement is off and TF_PLACER_FALLBACK=0, so that no node moves
to the CPU quietly. Each graph runs on the CPU and on KVU with automatic clustering on and off
(TF_DISABLE_VORUDE=1); every fetched value, gradients included, must equal the CPU's, and every
TensorArray node of the graph must have run on KVU as a node of its own (the step statistics of
a fully traced run list it on the KVU device, so it was neither clustered nor placed on the CPU).

Refusals: each row builds a graph whose run fails; KVU must fail with the CPU's error class and
message (array names differ, being numbered per process). Two rows have no CPU oracle, since
TensorFlow's CPU kernel aborts the process there: a split with a negative length, and the
concat of a gradient array whose forward array never recorded its size.
"""
import json
import textwrap

import pytest

from conftest import run_python

_PRELUDE = textwrap.dedent(
    """
    import json, os, re, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.compat.v1.disable_eager_execution()
    tf.compat.v1.disable_control_flow_v2()
    f32 = tf.float32
    CPU, KVU = "/device:CPU:0", "/device:KVU:0"

    def x_values():
        return np.random.RandomState(5).uniform(-1, 1, size=(5, 3)).astype(np.float32)

    GRAPHS = []

    def run(build, device):
        # The fetched values, {TensorArray node that ran: [its devices]} and how many clusters
        # ran.
        graph = tf.Graph()
        GRAPHS.append(graph)
        with graph.as_default(), tf.device(device):
            fetches, feed_values = build()
        ta_nodes = sorted(op.name for op in graph.get_operations()
                          if op.type.startswith("TensorArray"))
        config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
        with tf.compat.v1.Session(graph=graph, config=config) as sess:
            options = tf.compat.v1.RunOptions(trace_level=tf.compat.v1.RunOptions.FULL_TRACE)
            metadata = tf.compat.v1.RunMetadata()
            values = sess.run(fetches, feed_dict=feed_values, options=options,
                              run_metadata=metadata)
        ran, clusters = {}, 0
        for dev in metadata.step_stats.dev_stats:
            for node in dev.node_stats:
                ran.setdefault(node.node_name, set()).add(dev.device.split("/")[-1])
                clusters += "= KaveroCluster(" in node.timeline_label
        # Nodes a fetch does not need never run; those that ran, and where.
        return values, {n: sorted(ran[n]) for n in ta_nodes if n in ran}, clusters

    def error_of(build, device):
        try:
            run(build, device)
        except tf.errors.OpError as e:
            # The op's own message: the line before the first "[[{{node ...}}]]".
            lines = e.message.split("\\n")
            marks = [i for i, line in enumerate(lines) if line.startswith("\\t [[")]
            first = lines[marks[0] - 1] if marks and marks[0] > 0 else lines[0]
            # Arrays are named with a per-process number.
            # A run over several partitions numbers its root errors: "(0) INVALID_ARGUMENT: ".
            first = re.sub(r"^\\s*\\(0\\) [A-Z_]+: ", "", first)
            # The device the failing node was placed on.
            node = re.search(r"\\{\\{node ([^}]+)\\}\\}", e.message)
            names = {op.name: op.device for op in GRAPHS[-1].get_operations()}
            return [type(e).__name__, re.sub(r"TensorArray \\S+?_\\d+(@\\S+)?(?=[: ])",
                                             "TensorArray <name>", first),
                    names.get(node.group(1), "") if node else ""]
        return ["no error", "", ""]
    """
)

_GRAPHS = textwrap.dedent(
    """
    def loop_write_stack():
        x = tf.constant(x_values())
        ta = tf.TensorArray(f32, size=5)
        def body(i, ta):
            return i + 1, ta.write(i, tf.tanh(x[i]) * tf.cast(i + 1, f32))
        _, ta = tf.compat.v1.while_loop(lambda i, ta: i < 5, body, [0, ta])
        stacked = ta.stack()
        loss = tf.reduce_sum(stacked * stacked)
        return [stacked, ta.size(), tf.gradients(loss, x)[0]], None

    def dynamic_size():
        x = tf.constant(x_values())
        ta = tf.TensorArray(f32, size=0, dynamic_size=True, element_shape=[3],
                            clear_after_read=False)
        def body(i, ta):
            return i + 1, ta.write(i, tf.sin(x[i]) * 2.0)
        _, ta = tf.compat.v1.while_loop(lambda i, ta: i < 5, body, [0, ta])
        ta = ta.write(8, tf.ones([3]))  # grows the array to 9; 5..7 stay unwritten (zeros)
        stacked = ta.stack()
        loss = tf.reduce_sum(stacked * tf.reshape(tf.range(27, dtype=f32), [9, 3]) / 27.0)
        return [ta.size(), stacked, tf.gradients(loss, x)[0]], None

    def read_in_loop():
        # Unstack (a scatter), then one read per iteration; the gradient writes back.
        x = tf.constant(x_values())
        source = tf.TensorArray(f32, size=5).unstack(x * 2.0)
        acc = tf.TensorArray(f32, size=5)
        def body(i, acc):
            return i + 1, acc.write(i, tf.exp(source.read(4 - i) * 0.5))
        _, acc = tf.compat.v1.while_loop(lambda i, acc: i < 5, body, [0, acc])
        out = acc.stack()
        return [out, tf.gradients(tf.reduce_sum(out ** 2), x)[0]], None

    def gather_and_scatter():
        x = tf.constant(x_values())
        ta = tf.TensorArray(f32, size=5, clear_after_read=False).scatter([4, 0, 3, 1, 2], x)
        picked = ta.gather([3, 0, 3, 1])
        loss = tf.reduce_sum(picked * tf.constant([[1.0], [2.0], [-1.0], [0.5]]))
        return [picked, ta.read(2), tf.gradients(loss, x)[0]], None

    def split_concat():
        x = tf.constant(x_values())
        ta = tf.TensorArray(f32, size=3, infer_shape=False, clear_after_read=False).split(
            tf.reshape(x, [15]),
                                                                   [4, 5, 6])
        first = tf.reshape(ta.read(0), [4])
        joined = tf.reshape(ta.concat(), [15])
        loss = tf.reduce_sum(joined * tf.range(15, dtype=f32)) + tf.reduce_sum(first)
        return [joined, first, tf.gradients(loss, x)[0]], None

    def concat_of_rows():
        x = tf.constant(x_values())
        ta = tf.TensorArray(f32, size=2, element_shape=[None, 3], infer_shape=False)
        ta = ta.write(0, x[:2]).write(1, x[2:])
        joined = tf.reshape(ta.concat(), [5, 3])
        return [joined, tf.gradients(tf.reduce_sum(tf.tanh(joined)), x)[0]], None

    def empty_and_unwritten():
        ta = tf.TensorArray(f32, size=3, element_shape=[2], clear_after_read=False)
        ta = ta.write(1, tf.constant([1.5, -2.0]))
        empty = tf.TensorArray(f32, size=0, element_shape=[4])
        rows = tf.TensorArray(f32, size=2, element_shape=[None, 4], infer_shape=False,
                              clear_after_read=False)
        rows = rows.write(0, tf.zeros([0, 4])).write(1, tf.zeros([0, 4]))
        # Arithmetic on a read gives the clustering something to cluster.
        return [ta.read(0) + 1.0, ta.stack(), empty.stack(), empty.concat(), rows.concat(),
                rows.read(1)], None

    def int32_and_bfloat16():
        ints = tf.TensorArray(tf.int32, size=2, clear_after_read=False)
        ints = ints.write(0, tf.constant([3, -4]))
        ints = ints.write(1, tf.constant([7, 8]))
        halves = tf.TensorArray(tf.bfloat16, size=2, infer_shape=False).split(
            tf.constant([1.5, 2.5, -3.0], tf.bfloat16), tf.constant([1, 2], tf.int64))
        return [ints.stack(), ints.read(1), halves.read(1), halves.read(0) * 2.0], None

    def gradient_array_with_shape():
        # A gradient array's unwritten elements read as zeros of the prepended forward shape;
        # a second write to an index adds to it.
        ta = tf.TensorArray(f32, size=2, element_shape=[None, 3], infer_shape=False)
        ta = ta.write(0, tf.ones([2, 3])).write(1, tf.ones([1, 3]))
        grad, flow = tf.raw_ops.TensorArrayGradWithShape(
            handle=ta.handle, flow_in=ta.flow, shape_to_prepend=tf.constant([4]), source="s")
        once = tf.raw_ops.TensorArrayWriteV3(handle=grad, index=1, value=tf.ones([4, 1, 3]),
                                             flow_in=flow)
        twice = tf.raw_ops.TensorArrayWriteV3(handle=grad, index=1,
                                              value=tf.fill([4, 1, 3], 2.5), flow_in=once)
        read = lambda i, flow_in: tf.raw_ops.TensorArrayReadV3(handle=grad, index=i,
                                                               flow_in=flow_in, dtype=f32)
        return [read(0, twice), read(1, twice) * 2.0], None

    def close_after_reading():
        ta = tf.TensorArray(f32, size=2).write(0, tf.constant([1.0, 2.0]))
        ta = ta.write(1, tf.constant([3.0, 4.0]))
        value = ta.read(1)
        with tf.control_dependencies([value]):
            closed = ta.close()
        with tf.control_dependencies([closed]):
            after = value * 3.0  # taken before the close, still valid
        return [after], None
    """
)

_COMPARE = _PRELUDE + _GRAPHS + textwrap.dedent(
    """
    build = globals()[sys.argv[2]]
    cpu, cpu_placed, _ = run(build, CPU)
    out = {"cpu": [np.asarray(v, np.float64).tolist() for v in cpu]}
    for setting, switch in (("clustered", None), ("unclustered", "1")):
        if switch:
            os.environ["TF_DISABLE_VORUDE"] = switch
        values, placed, clusters = run(build, KVU)
        os.environ.pop("TF_DISABLE_VORUDE", None)
        out[setting] = {"values": [np.asarray(v, np.float64).tolist() for v in values],
                        "shapes": [list(np.shape(v)) for v in values], "placed": placed,
                        "clusters": clusters}
    out["cpu_shapes"] = [list(np.shape(v)) for v in cpu]
    out["cpu_ran"] = sorted(cpu_placed)
    print(json.dumps(out))
    """
)

_ROWS = ["loop_write_stack", "dynamic_size", "read_in_loop", "gather_and_scatter",
         "split_concat", "concat_of_rows", "empty_and_unwritten", "int32_and_bfloat16",
         "gradient_array_with_shape", "close_after_reading"]

_ENV = {"TF_PLACER_FALLBACK": "0", "TF_CPP_MIN_LOG_LEVEL": "2"}


def _child(plugin, tmp_path, code, *args):
    done = run_python(code, plugin, *args, env=_ENV, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("row", _ROWS)
def test_tensor_array_graph_equals_cpu_on_the_device(plugin, tmp_path, row):
    import numpy as np

    out = _child(plugin, tmp_path, _COMPARE, row)
    for setting in ("clustered", "unclustered"):
        got = out[setting]
        where = f"{row}, clustering {'on' if setting == 'clustered' else 'off'}"
        # The same TensorArray nodes ran as on the CPU, each on its own on KVU: none was
        # clustered away or moved to the CPU.
        assert sorted(got["placed"]) == out["cpu_ran"], where
        assert (got["clusters"] > 0) == (setting == "clustered"), (where, got["clusters"])
        for node, devices in got["placed"].items():
            assert devices == ["device:KVU:0"], (where, node, devices)
        assert got["shapes"] == out["cpu_shapes"], where
        for k, (g, w) in enumerate(zip(got["values"], out["cpu"])):
            g, w = np.asarray(g), np.asarray(w)
            assert np.allclose(g, w, rtol=1e-6, atol=1e-6), (where, k, g, w)


_REFUSALS = textwrap.dedent(
    """
    def placeholder(dtype, value):
        with tf.device(CPU):
            p = tf.compat.v1.placeholder(dtype)
        return p, value

    def read_out_of_range():
        ta = tf.TensorArray(f32, size=2).write(0, tf.constant([1.0]))
        return [ta.read(5)], None

    def read_cleared_twice():
        ta = tf.TensorArray(f32, size=1).write(0, tf.constant([1.0]))
        first = ta.read(0)
        with tf.control_dependencies([first]):
            second = ta.read(0)
        return [first, second], None

    def write_past_fixed_size():
        return [tf.TensorArray(f32, size=2).write(3, tf.constant([1.0])).flow], None

    def write_twice():
        ta = tf.TensorArray(f32, size=2).write(0, tf.constant([1.0]))
        return [ta.write(0, tf.constant([2.0])).flow], None

    def write_after_read():
        ta = tf.TensorArray(f32, size=2, element_shape=[1], clear_after_read=False)
        value = ta.read(0)
        with tf.control_dependencies([value]):
            flow = ta.write(0, tf.constant([2.0])).flow
        return [flow], None

    def element_shape_mismatch():
        value, fed = placeholder(f32, [1.0, 2.0])
        # An array goes where its first written value is: on the device.
        ta = tf.TensorArray(f32, size=2, element_shape=[3])
        return [ta.write(0, tf.identity(value)).flow], {value: fed}

    def index_not_scalar():
        index, fed = placeholder(tf.int32, [0])
        ta = tf.TensorArray(f32, size=2).write(0, tf.constant([1.0]))
        return [tf.raw_ops.TensorArrayReadV3(handle=ta.handle, index=index, flow_in=ta.flow,
                                             dtype=f32)], {index: fed}

    def read_with_other_dtype():
        ta = tf.TensorArray(f32, size=2).write(0, tf.constant([1.0]))
        return [tf.raw_ops.TensorArrayReadV3(handle=ta.handle, index=0, flow_in=ta.flow,
                                             dtype=tf.int32)], None

    def gather_inconsistent_shapes():
        ta = tf.TensorArray(f32, size=2, infer_shape=False).write(0, tf.constant([1.0, 2.0]))
        ta = ta.write(1, tf.constant([1.0, 2.0, 3.0]))
        return [ta.gather([0, 1])], None

    def concat_inconsistent_shapes():
        ta = tf.TensorArray(f32, size=2, infer_shape=False).write(0, tf.ones([2, 4]))
        ta = ta.write(1, tf.ones([3, 5]))
        return [ta.concat()], None

    def split_lengths_not_summing():
        ta = tf.TensorArray(f32, size=2, infer_shape=False)
        lengths, fed = placeholder(tf.int64, [2, 2])
        return [ta.split(tf.ones([5, 2]), lengths).flow], {lengths: fed}

    def scatter_past_fixed_size():
        ta = tf.TensorArray(f32, size=3).scatter([0, 5], tf.ones([2, 2]))
        return [ta.flow], None

    def scatter_negative_index():
        ta = tf.TensorArray(f32, size=3).scatter([0, -1], tf.ones([2, 2]))
        return [ta.flow], None

    # No CPU oracle for these two: TensorFlow's CPU kernel aborts the process.
    def split_negative_length():
        ta = tf.TensorArray(f32, size=2, infer_shape=False)
        lengths, fed = placeholder(tf.int64, [3, -1])
        return [ta.split(tf.ones([2, 2]), lengths).flow], {lengths: fed}

    def concat_of_gradient_without_marked_size():
        ta = tf.TensorArray(f32, size=1).write(0, tf.ones([2]))
        grad = ta.grad("source", flow=ta.flow)
        return [grad.concat()], None

    KVU_ONLY = {"split_negative_length": ["InvalidArgumentError", "lengths[1] is -1"],
                "concat_of_gradient_without_marked_size":
                    ["FailedPreconditionError", "size to concatenate is -1"]}
    """
)

_REFUSE = _PRELUDE + _REFUSALS + textwrap.dedent(
    """
    out = {}
    for name in json.loads(sys.argv[2]):
        out[name] = {"kvu": error_of(globals()[name], KVU)}
        if name not in KVU_ONLY:
            out[name]["cpu"] = error_of(globals()[name], CPU)
    print(json.dumps({"rows": out, "kvu_only": KVU_ONLY}))
    """
)

_REFUSAL_ROWS = ["read_out_of_range", "read_cleared_twice", "write_past_fixed_size",
                 "write_twice", "write_after_read", "element_shape_mismatch", "index_not_scalar",
                 "read_with_other_dtype", "gather_inconsistent_shapes",
                 "concat_inconsistent_shapes", "split_lengths_not_summing",
                 "scatter_past_fixed_size", "scatter_negative_index", "split_negative_length",
                 "concat_of_gradient_without_marked_size"]


def test_tensor_array_refusals_equal_cpu(plugin, tmp_path):
    out = _child(plugin, tmp_path, _REFUSE, json.dumps(_REFUSAL_ROWS))
    kvu_only = out["kvu_only"]
    for name, got in out["rows"].items():
        cls, message, device = got["kvu"]
        # The refusing node was placed on the device.
        assert device.endswith("device:KVU:0"), (name, got)
        if name in kvu_only:
            want_cls, fragment = kvu_only[name]
            assert cls == want_cls and fragment in message, (name, got)
            continue
        cpu_cls, cpu_message, _ = got["cpu"]
        assert cpu_cls not in ("no error", ""), (name, got)
        assert cls == cpu_cls, (name, got)
        assert message == cpu_message, (name, got)


# ---- registrations -------------------------------------------------------------------------------

_REGISTRATIONS = textwrap.dedent(
    """
    import json, sys
    import tensorflow as tf
    from google.protobuf import json_format
    from tensorflow.python.framework import kernels

    OPS = ["TensorArrayV3", "TensorArrayGradV3", "TensorArrayGradWithShape",
           "TensorArrayWriteV3", "TensorArrayReadV3", "TensorArrayScatterV3",
           "TensorArrayGatherV3", "TensorArraySplitV3", "TensorArrayConcatV3",
           "TensorArraySizeV3", "TensorArrayCloseV3"]

    def kvu_kernels():
        out = {}
        for op in OPS:
            defs = [json_format.MessageToDict(k)
                    for k in kernels.get_registered_kernels_for_op(op).kernel
                    if k.device_type == "KVU"]
            out[op] = sorted(
                [[[c["name"]] + c["allowedValues"]["list"]["type"]
                  for c in d.get("constraint", [])], d.get("hostMemoryArg", [])] for d in defs)
        return out

    tf.load_library(sys.argv[1])
    loaded = kvu_kernels()
    tf.config.list_logical_devices()  # creates the device, which registers the queued kernels
    print(json.dumps({"loaded": loaded, "device": kvu_kernels()}))
    """
)


def test_tensor_array_kernels_are_registered_when_the_device_is_created(plugin, tmp_path):
    out = _child(plugin, tmp_path, _REGISTRATIONS)
    assert all(kernels == [] for kernels in out["loaded"].values()), out["loaded"]

    def rows(attr, types, host):
        if attr is None:
            return [[[], host]]
        return sorted([[[attr, "DT_" + t]], host] for t in types)

    expected = {
        "TensorArraySizeV3": rows(None, [], ["handle", "size"]),
        "TensorArrayV3": rows("dtype", ["FLOAT", "BFLOAT16", "INT32"], ["handle", "size"]),
        "TensorArrayWriteV3": rows("T", ["FLOAT", "INT32"], ["handle", "value", "index"]),
        "TensorArrayReadV3": rows("dtype", ["FLOAT", "BFLOAT16", "INT32"], ["handle", "index"]),
        "TensorArrayScatterV3": rows("T", ["FLOAT", "INT32"], ["handle", "value", "indices"]),
        "TensorArrayGatherV3": rows("dtype", ["FLOAT", "INT32"], ["handle", "indices"]),
        "TensorArrayGradV3": rows(None, [], ["handle", "grad_handle"]),
        "TensorArrayGradWithShape": rows(None, [],
                                         ["handle", "grad_handle", "shape_to_prepend"]),
        "TensorArraySplitV3": rows("T", ["FLOAT", "BFLOAT16", "INT32"],
                                   ["handle", "value", "lengths"]),
        "TensorArrayCloseV3": rows(None, [], ["handle"]),
        "TensorArrayConcatV3": rows("dtype", ["FLOAT", "INT32"], ["lengths", "handle"]),
    }
    assert out["device"] == expected
