"""Functions that kvu_worker.py runs by name: compound cases (FUNCTIONS, called like a raw op
with the case's inputs and attributes under each device scope) and scenarios that report data
(CALLS)."""
import tensorflow as tf

FUNCTIONS = {}
CALLS = {}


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
