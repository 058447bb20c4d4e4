"""Functions that kvu_worker.py runs by name: compound cases (FUNCTIONS, called like a raw op
with the case's inputs and attributes under each device scope) and scenarios that report data
(CALLS)."""
import contextlib
import os

import tensorflow as tf

FUNCTIONS = {}
CALLS = {}


@contextlib.contextmanager
def clustering_off():
    """Graphs built inside run op by op: in a cluster, a node the device refuses falls back to
    the host, which hides the device kernel's own behaviour (and has no kernel for its ops)."""
    os.environ["TF_DISABLE_VORUDE"] = "1"
    try:
        yield
    finally:
        del os.environ["TF_DISABLE_VORUDE"]


def case_function(fn):
    FUNCTIONS[fn.__name__] = fn
    return fn


def call(fn):
    CALLS[fn.__name__] = fn
    return fn


# ---- math ------------------------------------------------------------------------------------

@case_function
def equal_operator(x, y):
    return x == y


@case_function
def not_equal_operator(x, y):
    return x != y


@case_function
def add_n_aliased(x, y=None):
    """One tensor given to AddN several times (alone, or interleaved with another)."""
    return tf.raw_ops.AddN(inputs=[x, x, x] if y is None else [x, y, x, y])


@tf.function
def _binary_graph(a, b):
    s = tf.math.add_n([a, b, a])
    m = s * b - a
    e = tf.cast(tf.equal(m, a), tf.float32)
    return tf.math.atan2(m, b) + e, tf.maximum(a, b) > 1.0, tf.math.not_equal(s, a)


@case_function
def binary_ops_graph(a, b):
    return _binary_graph(a, b)


@case_function
def gelu(x, approximate):
    return tf.nn.gelu(x, approximate=approximate)


# ---- graphs of the device's own ops, run by a session -----------------------------------------

def graph_node(g, name, op, inputs=(), **attrs):
    n = g.node.add(name=name, op=op, device="/device:KVU:0")
    n.input.extend(inputs)
    for k, v in attrs.items():
        n.attr[k].CopyFrom(v)
    return n


def run_graph(graph_def, fetches):
    """Runs `fetches` of `graph_def` in a session without soft placement."""
    graph = tf.Graph()
    with graph.as_default():
        tf.import_graph_def(graph_def, name="")
    config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
    with tf.compat.v1.Session(graph=graph, config=config) as s:
        return s.run(fetches)


def outcome(fn):
    try:
        return ["ok"] + list(fn())
    except Exception as e:  # the scenario's failure is its result
        return ["error", type(e).__name__, str(e)]


@call
def fused_gelu(x, dy, approximate):
    """KaveroGelu and KaveroGeluGrad on KVU against tf.nn.gelu and its gradient on the CPU."""
    from tensorflow.core.framework import attr_value_pb2, graph_pb2
    f32 = attr_value_pb2.AttrValue(type=tf.float32.as_datatype_enum)
    g = graph_pb2.GraphDef()
    flag = attr_value_pb2.AttrValue(b=approximate)
    graph_node(g, "x", "Const", value=attr_value_pb2.AttrValue(tensor=tf.make_tensor_proto(x)),
               dtype=f32)
    graph_node(g, "gelu", "KaveroGelu", ["x"], T=f32, approximate=flag)
    if dy is None:
        with clustering_off():  # the kernel's own refusal of an empty input
            return outcome(lambda: [run_graph(g, "gelu:0")])
    graph_node(g, "dy", "Const", value=attr_value_pb2.AttrValue(tensor=tf.make_tensor_proto(dy)),
               dtype=f32)
    graph_node(g, "grad", "KaveroGeluGrad", ["dy", "x", "gelu:1"], T=f32, approximate=flag)

    def both():
        got = run_graph(g, ["gelu:0", "grad:0"])
        with tf.device("/device:CPU:0"):
            xt = tf.constant(x)
            with tf.GradientTape() as tape:
                tape.watch(xt)
                y = tf.nn.gelu(xt, approximate=approximate)
            want = [y.numpy(), tape.gradient(y, xt, output_gradients=tf.constant(dy)).numpy()]
        return want, got

    return outcome(both)


@call
def masked_batch_matmul(x, y, mask_x, mask_y, adj_x, adj_y):
    """KaveroMaskedBatchMatMulV2 on KVU in a session graph, with tf.matmul(x, y) +
    tf.matmul(mask_x, mask_y) on the CPU and the device's launch counters around the run."""
    from tensorflow.core.framework import attr_value_pb2, graph_pb2
    import kvu_worker
    f32 = attr_value_pb2.AttrValue(type=tf.float32.as_datatype_enum)
    g = graph_pb2.GraphDef()
    for name, value in (("x", x), ("y", y), ("mask_x", mask_x), ("mask_y", mask_y)):
        graph_node(g, name, "Const", dtype=f32,
                   value=attr_value_pb2.AttrValue(tensor=tf.make_tensor_proto(value)))
    graph_node(g, "masked", "KaveroMaskedBatchMatMulV2", ["x", "y", "mask_x", "mask_y"], T=f32,
               adj_x=attr_value_pb2.AttrValue(b=adj_x), adj_y=attr_value_pb2.AttrValue(b=adj_y))

    def both():
        before = kvu_worker.counters()
        with clustering_off():  # the kernel itself, refusals included
            got = run_graph(g, "masked:0")
        launched = [a - b for a, b in zip(kvu_worker.counters(), before)]
        with tf.device("/device:CPU:0"):
            want = (tf.matmul(x, y, adjoint_a=adj_x, adjoint_b=adj_y) +
                    tf.matmul(mask_x, mask_y, adjoint_a=adj_x, adjoint_b=adj_y)).numpy()
        return want, got, launched

    return outcome(both)


# ---- basic tensor kernels ---------------------------------------------------------------------

@call
def registered_kvu_kernels(ops):
    """The KVU KernelDefs of `ops` as json_format prints them (the device exists already)."""
    from google.protobuf import json_format
    from tensorflow.python.framework import kernels
    tf.config.list_logical_devices()
    return {op: [json_format.MessageToDict(k)
                 for k in kernels.get_registered_kernels_for_op(op).kernel
                 if k.device_type == "KVU"]
            for op in ops}


@case_function
def read_through_identity_of_handle(value):
    """A variable of the current device read through an Identity of its resource handle."""
    v = tf.Variable(value)
    return tf.raw_ops.ReadVariableOp(resource=tf.identity(v.handle), dtype=v.dtype)


@case_function
def ensure_shape(x, shape):
    return tf.ensure_shape(x, shape)


@case_function
def constant_in_function(value, dtype):
    return tf.function(lambda: tf.constant(value, dtype))()


@case_function
def constant_used_in_function(value, dtype):
    return tf.function(lambda: tf.identity(tf.reshape(tf.constant(value, dtype), [2, 1])))()


@call
def placement_of_shape_ops_function():
    """Runs a tf.function of the basic tensor kernels on KVU; reports where its nodes ran."""
    import numpy as np
    from tensorflow.python.eager import context
    import kvu_worker

    @tf.function
    def f(x):
        y = tf.reshape(tf.cast(tf.cast(x, tf.bfloat16), tf.float32), [-1, 2])
        z = tf.expand_dims(tf.squeeze(y), 0)
        b = tf.broadcast_to(z, [3, 4, 2])
        return (tf.identity(b), tf.raw_ops.ZerosLike(x=b), tf.raw_ops.OnesLike(x=b),
                tf.fill([3, 4, 2], 0.5))

    x = np.arange(8, dtype=np.float32)
    before = kvu_worker.counters()
    # Without grappler, which would fold or drop most of these nodes before they run, and
    # without clusters, which would hide them inside one cluster node.
    options = tf.config.optimizer.get_experimental_options()
    tf.config.optimizer.set_experimental_options({"disable_meta_optimizer": True})
    context.context().enable_run_metadata()
    try:
        with clustering_off(), tf.device("/device:KVU:0"):
            on_device = tf.identity(tf.constant(x))  # the argument lives on the device too
            got = [r.numpy().tolist() for r in f(on_device)]
        metadata = context.context().export_run_metadata()
    finally:
        context.context().disable_run_metadata()
        tf.config.optimizer.set_experimental_options(
            dict(options, disable_meta_optimizer=options.get("disable_meta_optimizer", False)))
    after = kvu_worker.counters()
    placed = [(n.name, n.op, n.device) for fg in metadata.function_graphs
              for g in fg.partition_graphs for n in g.node]
    b = np.broadcast_to(x.reshape(1, 4, 2), (3, 4, 2))
    return {"kvu": got, "expected": [b.tolist(), (b * 0).tolist(), (b * 0 + 1).tolist(),
                                     (b * 0 + 0.5).tolist()],
            "placed": placed, "launched": [a - c for a, c in zip(after, before)]}


@call
def device_own_ops():
    """The device's own ops (constants, copies, sizes, device id, barrier) in session graphs."""
    import numpy as np
    from tensorflow.core.framework import attr_value_pb2, graph_pb2

    def type_attr(t):
        return attr_value_pb2.AttrValue(type=t.as_datatype_enum)

    def tensor_attr(value, dtype):
        return attr_value_pb2.AttrValue(tensor=tf.make_tensor_proto(value, dtype))

    out = {}
    g = graph_pb2.GraphDef()
    value = np.array([[1.5, -2.0], [3.0, 0.25]], np.float32)
    f32 = type_attr(tf.float32)
    graph_node(g, "c", "KaveroDevConst", value=tensor_attr(value, tf.float32), dtype=f32)
    graph_node(g, "c64", "KaveroDevConst", value=tensor_attr([2**40, -3], tf.int64),
               dtype=type_attr(tf.int64))
    graph_node(g, "copy", "KaveroCopy", ["c"], T=f32)
    # The constant keeps its device buffer: the snapshot cannot take it over and copies it.
    graph_node(g, "snap", "Snapshot", ["c"], T=f32)
    graph_node(g, "size", "KaveroSize", ["c"], T=f32, out_type=type_attr(tf.int64))
    graph_node(g, "id", "GetDeviceId")
    graph_node(g, "marker", "KaveroEagerMsg")
    streams = attr_value_pb2.AttrValue.ListValue
    graph_node(g, "barrier", "KaveroBarrier", ["^c"],
               record_streams=attr_value_pb2.AttrValue(list=streams(i=[0, 1])),
               wait_streams=attr_value_pb2.AttrValue(list=streams(i=[1, 2])))
    graph_node(g, "after", "KaveroCopy", ["c", "^barrier"], T=f32)
    c, c64, copy, size, dev_id = run_graph(g, ["c:0", "c64:0", "copy:0", "size:0", "id:0"])
    out["const"] = c.tolist()
    out["const64"] = c64.tolist()
    out["copy"] = copy.tolist()
    out["size"] = [int(size), str(size.dtype), list(size.shape)]
    out["id"] = [int(dev_id), str(dev_id.dtype), list(dev_id.shape)]
    run_graph(g, "marker")  # runs on the device with no effect and no outputs
    out["after_barrier"] = run_graph(g, "after:0").tolist()
    snap, again = run_graph(g, ["snap:0", "c:0"])
    out["snapshot"] = [snap.tolist(), again.tolist()]

    # Every type of the device constant, through the device and back.
    typed = graph_pb2.GraphDef()
    values = {"float32": [1.5, -2.0], "bfloat16": [1.5, -2.0], "uint64": [2**63, 1],
              "int64": [2**40, -3], "int32": [7, -8], "int8": [-5, 6], "uint8": [250, 1],
              "bool": [True, False], "int16": [-300, 2], "uint32": [2**31, 3],
              "uint16": [60000, 3]}
    for name, v in values.items():
        dtype = tf.as_dtype(name)
        graph_node(typed, "c_" + name, "KaveroDevConst", value=tensor_attr(v, dtype),
                   dtype=type_attr(dtype))
    fetched = run_graph(typed, ["c_%s:0" % name for name in values])
    out["typed"] = {
        name: [str(f.dtype),
               f.astype(np.float64).tolist() if name in ("float32", "bfloat16") else f.tolist()]
        for name, f in zip(values, fetched)}

    bad = graph_pb2.GraphDef()
    graph_node(bad, "c", "KaveroDevConst", value=tensor_attr([1, 2], tf.int32), dtype=f32)
    with clustering_off():  # the kernel's own refusal
        out["mismatch"] = outcome(lambda: run_graph(bad, ["c:0"]))[1:3]
    return out


# ---- optimizers -------------------------------------------------------------------------------

@case_function
def optimizer_steps(op, slots, hyper_names, op_attrs, grads, **tensors):
    """Variables of the current device from `tensors[slot]`, updated by `op` once per gradient
    of `grads` with the hyper-parameters `tensors[name]`; returns every slot's value."""
    vs = {n: tf.Variable(tensors[n]) for n in slots}
    for g in grads:
        args = {n: vs[n].handle for n in slots}
        args.update({k: tensors[k] for k in hyper_names})
        args["delta" if op == "ResourceApplyGradientDescent" else "grad"] = g
        args.update(op_attrs)
        getattr(tf.raw_ops, op)(**args)
    return [vs[n].read_value() for n in slots]


def _attempt(fn):
    try:
        return ["ok", fn()]
    except tf.errors.OpError as e:
        return ["error", type(e).__name__, e.message]


@call
def failing_optimizer_updates():
    """Updates that must fail on KVU, and the variables' values after them."""
    result = {}
    with tf.device("/device:KVU:0"):
        var = tf.Variable([[1.0, 2.0], [3.0, 4.0]])
        accum = tf.Variable([1.0, 2.0])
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
            # The scaled FTRL form is refused rather than computed with the plain formula.
            "ftrl_scaled": lambda: tf.raw_ops.ResourceApplyFtrlV2(
                var=var.handle, accum=var.handle, linear=var.handle, grad=tf.ones([2, 2]),
                lr=0.1, l1=0.0, l2=0.0, l2_shrinkage=0.0, lr_power=-0.5,
                multiply_linear_by_lr=True),
        }
        for name, fn in calls.items():
            result[name] = _attempt(fn)
        # A handle that no assignment ever reached.
        fresh = tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[2, 2], shared_name="never_set")
        result["unassigned"] = _attempt(lambda: tf.raw_ops.ResourceApplyGradientDescent(
            var=fresh, alpha=0.5, delta=tf.ones([2, 2])))
    result["var"] = var.read_value().numpy().tolist()
    result["accum"] = accum.read_value().numpy().tolist()
    result["devices"] = [var.handle.device, accum.handle.device]
    return result


@call
def keras_losses(device, optimizer, soft_placement):
    """The losses of three epochs of a small Keras model trained under `device`, where its
    variables live and what was launched; or the error that stopped it."""
    import numpy as np
    import kvu_worker
    x = np.random.RandomState(3).uniform(-1, 1, size=(64, 5)).astype(np.float32)
    y = (x.sum(axis=1, keepdims=True) > 0).astype(np.float32)
    make = {"sgd": lambda: tf.keras.optimizers.SGD(0.1),
            "sgd_momentum": lambda: tf.keras.optimizers.SGD(0.1, momentum=0.9),
            "adam": lambda: tf.keras.optimizers.Adam(0.01)}[optimizer]
    tf.keras.utils.set_random_seed(7)
    before = kvu_worker.counters()
    tf.config.set_soft_device_placement(soft_placement)
    try:
        with tf.device(device):
            model = tf.keras.Sequential([
                tf.keras.layers.Dense(8, activation="relu", input_shape=(5,)),
                tf.keras.layers.Dense(1, activation="sigmoid")])
            model.compile(optimizer=make(), loss="binary_crossentropy")
            hist = model.fit(x, y, batch_size=16, epochs=3, shuffle=False, verbose=0)
    except tf.errors.OpError as e:
        return {"error": [type(e).__name__, e.message]}
    finally:
        tf.config.set_soft_device_placement(False)
    after = kvu_worker.counters()
    return {"loss": hist.history["loss"],
            "devices": [v.handle.device for v in model.trainable_variables],
            "launched": [a - b for a, b in zip(after, before)]}


# ---- the tester's own tests -------------------------------------------------------------------

@case_function
def abort_process(x):
    """Ends the worker as a crash in the plug-in would."""
    import os
    os.abort()


# ---- reductions -------------------------------------------------------------------------------

@call
def kavero_sum(x, keep_dims):
    """KaveroSum of `x` on KVU through a GraphDef: ["ok", result, launches] or the error."""
    import sys
    from tensorflow.core.framework import attr_value_pb2, graph_pb2
    from kvu_counters import device_counters
    f32 = attr_value_pb2.AttrValue(type=tf.float32.as_datatype_enum)
    g = graph_pb2.GraphDef()
    graph_node(g, "x", "Const", value=attr_value_pb2.AttrValue(tensor=tf.make_tensor_proto(x)),
               dtype=f32)
    graph_node(g, "sum", "KaveroSum", ["x"], T=f32, keep_dims=attr_value_pb2.AttrValue(b=keep_dims))
    before = device_counters(sys.argv[2]).launches

    def run():
        got = run_graph(g, "sum:0")
        return [got, device_counters(sys.argv[2]).launches - before]

    return outcome(run)


@call
def device_own_op(op, inputs, attrs, type_attr="T"):
    """One node of a device-own op on KVU through a GraphDef, fed by constants `inputs` (numpy
    arrays, in input order); int attributes stay ints, floats floats, bools bools. Returns
    ["ok", [outputs], launches] or the error."""
    import sys
    from tensorflow.core.framework import attr_value_pb2, graph_pb2
    from kvu_counters import device_counters
    g = graph_pb2.GraphDef()
    names = []
    for i, a in enumerate(inputs):
        dtype = attr_value_pb2.AttrValue(type=tf.as_dtype(a.dtype).as_datatype_enum)
        graph_node(g, f"in{i}", "Const",
                   value=attr_value_pb2.AttrValue(tensor=tf.make_tensor_proto(a)), dtype=dtype)
        names.append(f"in{i}")
    node_attrs = {type_attr: attr_value_pb2.AttrValue(
        type=tf.as_dtype(inputs[0].dtype).as_datatype_enum)}
    for k, v in attrs.items():
        if isinstance(v, bool):
            node_attrs[k] = attr_value_pb2.AttrValue(b=v)
        elif isinstance(v, int):
            node_attrs[k] = attr_value_pb2.AttrValue(i=v)
        elif isinstance(v, float):
            node_attrs[k] = attr_value_pb2.AttrValue(f=v)
        else:
            node_attrs[k] = attr_value_pb2.AttrValue(type=tf.as_dtype(v).as_datatype_enum)
    graph_node(g, "op", op, names, **node_attrs)
    before = device_counters(sys.argv[2]).launches

    def run():
        with clustering_off():  # the kernel itself, refusals included
            got = run_graph(g, ["op:0"])
        return [got, device_counters(sys.argv[2]).launches - before]

    return outcome(run)


@call
def segment_sum_on_kvu(data, ids, num_segments):
    """UnsortedSegmentSum on KVU: ["ok", result, out-of-range ids the stand-in counted]."""
    import sys
    from kvu_counters import device_counters

    def run():
        before = device_counters(sys.argv[2]).out_of_range_indices
        with tf.device("/device:KVU:0"):
            got = tf.math.unsorted_segment_sum(tf.constant(data), tf.constant(ids), num_segments)
        got = got.numpy()
        return [got, device_counters(sys.argv[2]).out_of_range_indices - before]

    return outcome(run)


# ---- indexing ---------------------------------------------------------------------------------

@case_function
def resource_scatter(op, var, indices, updates):
    """A variable of the current device from `var`, updated once by the raw op `op`."""
    v = tf.Variable(var)
    getattr(tf.raw_ops, op)(resource=v.handle, indices=indices, updates=updates)
    return v.read_value()


@call
def resource_scatter_counts(op, var, indices, updates):
    """`op` on a KVU variable: ["ok", [value, index values the stand-in dropped]]."""
    import sys
    from kvu_counters import device_counters

    def run():
        before = device_counters(sys.argv[2]).out_of_range_indices
        with tf.device("/device:KVU:0"):
            v = tf.Variable(var)
            getattr(tf.raw_ops, op)(resource=v.handle, indices=tf.constant(indices),
                                    updates=tf.constant(updates))
            got = v.read_value().numpy()
        return [got, device_counters(sys.argv[2]).out_of_range_indices - before]

    return outcome(run)


@case_function
def embedding_sgd_steps(table, ids, targets):
    """A Keras Embedding of the current device from `table` (looked up with ResourceGather),
    three plain SGD steps (a sparse ResourceScatterAdd each) towards `targets`; the int64 step
    counter stays on the CPU."""
    emb = tf.keras.layers.Embedding(table.shape[0], table.shape[1],
                                    embeddings_initializer=lambda shape, dtype=None: table)
    opt = tf.keras.optimizers.SGD(0.1)
    with tf.device("/CPU:0"):
        opt.iterations  # noqa: B018 (created here, on the host)
    for _ in range(3):
        with tf.GradientTape() as tape:
            looked_up = emb(ids)
        # The gradient of half the squared distance, given as the output's gradient. Its index
        # bookkeeping (shapes, slices) runs on the host; the update runs with the table.
        diff = looked_up - targets
        with tf.device("/CPU:0"):
            grads = tape.gradient(looked_up, emb.trainable_variables, output_gradients=diff)
        opt.apply_gradients(zip(grads, emb.trainable_variables))
    return emb.embeddings.read_value()


@case_function
def resource_gather(var, indices, batch_dims=0):
    """ResourceGather from a variable of the current device."""
    v = tf.Variable(var)
    return tf.raw_ops.ResourceGather(resource=v.handle, indices=indices, dtype=v.dtype,
                                     batch_dims=batch_dims)


@call
def gather_counts(params, indices):
    """GatherV2 on KVU: ["ok", result, index values the stand-in counted out of range]."""
    import sys
    from kvu_counters import device_counters

    def run():
        before = device_counters(sys.argv[2]).out_of_range_indices
        with tf.device("/device:KVU:0"):
            got = tf.gather(tf.constant(params), tf.constant(indices)).numpy()
        return [got, device_counters(sys.argv[2]).out_of_range_indices - before]

    return outcome(run)
