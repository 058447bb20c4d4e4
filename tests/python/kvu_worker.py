"""The TensorFlow process behind kvu_tester.py: runs the cases it is sent on the CPU and on KVU.

Usage: kvu_worker.py <kavero_device.so> <libCorvane.so>. Requests and answers are pickled
messages, each after its 8-byte length, on stdin and on the original stdout; anything else the
process prints goes to stderr. Each case's name goes to stderr before it runs, so that the
stderr tail of a crash names the case.
"""
import os
import pickle
import re
import shutil
import struct
import sys
import tempfile
import traceback

# Answers keep the pipe; stray prints of TensorFlow or of the cases go to stderr.
_ANSWERS = os.fdopen(os.dup(1), "wb")
os.dup2(2, 1)

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

# kvu_functions imports this module by name: the same module, not a second copy.
sys.modules.setdefault("kvu_worker", sys.modules[__name__])

# The stand-in's call trace names every node it runs: a compound case's op under test must be
# among them. A trace of the worker's own is read through a descriptor, its file removed at once
# (nothing is left behind however the worker ends), and emptied before each case.
_OWN_TRACE = "KVUSIM_TRACE" not in os.environ
if _OWN_TRACE:
    os.environ["KVUSIM_TRACE"] = os.path.join(
        tempfile.mkdtemp(prefix="kvu_worker_"), "trace.txt")
_NODE_RUN = re.compile(r" api node (\S+) '([^']*)' of recipe ")

tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
tf.config.list_logical_devices()  # starts the stand-in, which opens the trace
_TRACE = os.open(os.environ["KVUSIM_TRACE"], os.O_RDWR)
if _OWN_TRACE:
    shutil.rmtree(os.path.dirname(os.environ["KVUSIM_TRACE"]))

import kvu_functions  # noqa: E402
from kvu_counters import device_counters, device_idle  # noqa: E402

CPU, KVU = "/device:CPU:0", "/device:KVU:0"


def counters():
    c = device_counters(sys.argv[2])
    return c.launches, c.nodes_executed


def trace_size():
    return os.fstat(_TRACE).st_size


def nodes_run(start):
    """The "<kernel> '<graph node>'" of every node the stand-in ran since `start`."""
    device_idle(sys.argv[2])
    text = os.pread(_TRACE, max(0, trace_size() - start), start).decode(errors="replace")
    return [f"{m.group(1)} '{m.group(2)}'" for m in _NODE_RUN.finditer(text)]


def build(spec, dtype_override=None):
    """Input values of the wire format as CPU tensors (lists stay lists)."""
    if isinstance(spec, list):
        return [build(s, dtype_override) for s in spec]
    if not (isinstance(spec, dict) and "tensor" in spec):
        return spec
    a, dtype = spec["tensor"], spec["dtype"]
    with tf.device(CPU):
        if dtype in ("float32", "bfloat16"):
            x = tf.constant(a.astype(np.float32))
            x = tf.cast(x, dtype) if dtype == "bfloat16" else x
        else:
            x = tf.constant(a, dtype=dtype)
        if dtype_override and dtype == dtype_override[0]:
            x = tf.cast(x, dtype_override[1])
        return x


def attr(value):
    return {k: (tf.as_dtype(v[6:]) if isinstance(v, str) and v.startswith("dtype:") else v)
            for k, v in value.items()}


def invoke(case, inputs, dy):
    """Every output of the case, flattened: tuples element by element, then the gradients
    (None where an input gets none)."""
    fn = kvu_functions.FUNCTIONS.get(case["op"]) or getattr(tf.raw_ops, case["op"])
    attrs = attr(case["attrs"])
    if not case["grad"]:
        return tf.nest.flatten(fn(**inputs, **attrs))
    watched = [inputs[n] for n in case["grad"]]
    with tf.GradientTape() as tape:
        tape.watch(watched)
        y = fn(**inputs, **attrs)
    return tf.nest.flatten(y) + list(tape.gradient(y, watched, output_gradients=dy))


def value(x, narrow=None):
    """One output as the tester compares it (bfloat16 widened to float32 exactly, sparse
    gradients made dense, None kept as None)."""
    if x is None:
        return {"dtype": None, "value": None, "device": None}
    device = None
    if isinstance(x, tf.IndexedSlices):
        # Its values may be the incoming gradient as it stands: the indices were computed.
        device = x.indices.device
        with tf.device(CPU):  # reading a result must not launch anything on the device
            x = tf.convert_to_tensor(x)
    if not isinstance(x, tf.Tensor):
        raise TypeError(f"the case returned a {type(x).__name__}, which cannot be compared")
    device = device or x.device
    dtype = x.dtype.name
    if narrow and dtype == narrow[1]:
        with tf.device(CPU):
            x = tf.cast(x, narrow[0])
        dtype = narrow[0]
    if dtype == "bfloat16":
        with tf.device(CPU):
            a = tf.cast(x, tf.float32).numpy()
    else:
        a = x.numpy()
    return {"dtype": dtype, "value": np.asarray(a), "device": device}


def outcome(case, device, inputs, dy, oracle=None):
    try:
        with tf.device(device):
            outs = invoke(case, inputs, dy)
            return ["ok", [value(x, oracle) for x in outs]]
    except Exception as e:  # the case's own failure is its outcome
        return ["error", type(e).__name__, str(e)]


def must_run(case):
    """The kernels a compound case names; None for a raw op."""
    must = kvu_functions.MUST_RUN.get(case["op"])
    return must(case) if callable(must) else must


def run_case(case):
    print("kvu_worker: case", case["name"], file=sys.stderr, flush=True)
    oracle = case["oracle"]
    inputs = {k: build(v) for k, v in case["inputs"].items()}
    cpu_inputs = {k: build(v, oracle) for k, v in case["inputs"].items()}
    cpu = outcome(case, CPU, cpu_inputs, build(case["dy"], oracle), oracle)
    if _OWN_TRACE:
        os.ftruncate(_TRACE, 0)
    start = trace_size()
    before = counters()
    kvu = outcome(case, KVU, inputs, build(case["dy"]))
    after = counters()
    return {"cpu": cpu, "kvu": kvu, "launches": after[0] - before[0],
            "nodes": after[1] - before[1], "ran": nodes_run(start),
            "must_run": must_run(case)}


def serve(message):
    if message[0] == "check":
        return [run_case(c) for c in message[1]]
    _, name, args, kwargs = message
    return kvu_functions.CALLS[name](*args, **kwargs)


def main():
    stdin = sys.stdin.buffer
    while True:
        head = stdin.read(8)
        if len(head) < 8:
            return
        (size,) = struct.unpack("<Q", head)
        message = pickle.loads(stdin.read(size))
        try:
            answer = ("ok", serve(message))
        except Exception:
            answer = ("error", traceback.format_exc())
        data = pickle.dumps(answer)
        _ANSWERS.write(struct.pack("<Q", len(data)) + data)
        _ANSWERS.flush()


if __name__ == "__main__":
    main()
