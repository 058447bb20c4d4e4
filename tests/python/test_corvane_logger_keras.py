"""The API call logger preloaded over Keras training on KVU with the stand-in runtime: training
gives the same losses as without it, the trace is well formed, and every call that reached the
runtime (the stand-in's own KVUSIM_TRACE) is in the logger's trace, on the same thread, in the
same order, with the same status."""
import collections
import json
import pathlib
import re

import numpy as np

from conftest import run_python, runtime_path
from keras_child_model import SMALL_DENSE_MODEL
from logger_harness import LOGGER, calls_per_thread, read_trace

# Two epochs of a small model on KVU, soft placement off; prints the losses, where the weights
# live and how many launches the stand-in ran.
TRAINING = """
import json, sys
import numpy as np
import tensorflow as tf
sys.path.insert(0, sys.argv[3])
from kvu_counters import device_counters
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
tf.keras.utils.set_random_seed(7)
""" + SMALL_DENSE_MODEL + """
history = model.fit(x, y, batch_size=16, epochs=2, shuffle=False, verbose=0)
print(json.dumps({"loss": history.history["loss"],
                  "devices": [v.handle.device for v in model.trainable_variables],
                  "launches": device_counters(sys.argv[2]).launches}))
"""

# Calls the logger answers itself (partial event emulation); they never reach the runtime.
EMULATED = {"crvLaunchWithExternalEventsExt", "crvEventMapTensorExt",
            "crvTensorExtExtractExecutionOrder", "crvTensorSetExternal", "crvTensorGetExternal"}
_STAND_IN_LINE = re.compile(r"^\d+ api (\w+)(?:\(.*\))? -> (-?\d+) \[tid (\d+)\]$")


def stand_in_calls(path):
    """The runtime and collective calls of a KVUSIM_TRACE file per thread, as (name, status)."""
    calls = collections.defaultdict(list)
    for line in path.read_text().splitlines():
        if line.split(" ", 3)[2] == "node":  # a node the stand-in ran, not a call
            continue
        match = _STAND_IN_LINE.match(line)
        assert match, line
        name = match.group(1)
        if name.startswith(("crv", "kvcl")) and not name.startswith("kvclx"):
            calls[int(match.group(3))].append((name, int(match.group(2))))
    return dict(calls)


def train(plugin, tmp_path, name, env):
    work = tmp_path / name
    work.mkdir()
    env = dict(env, KVUSIM_TRACE=str(work / "runtime_calls.txt"))
    child = run_python(TRAINING, plugin, runtime_path(), pathlib.Path(__file__).resolve().parent,
                       env=env, cwd=work)
    assert child.returncode == 0, child.stderr[-4000:]
    return json.loads(child.stdout.splitlines()[-1]), work


def test_preloaded_logger_records_every_runtime_call_of_keras_training(plugin, tmp_path):
    plain, _ = train(plugin, tmp_path, "plain", {})
    logged, work = train(plugin, tmp_path, "logged", {"LD_PRELOAD": str(LOGGER)})
    assert logged["loss"] == plain["loss"]
    assert all(d.endswith("device:KVU:0") for d in logged["devices"]), logged["devices"]
    assert logged["launches"] > 0 and logged["launches"] == plain["launches"]

    logger_calls = calls_per_thread(read_trace(work / ".local.corvane_log.json"))
    runtime_calls = stand_in_calls(work / "runtime_calls.txt")
    assert sum(map(len, runtime_calls.values())) > 100
    for tid, calls in runtime_calls.items():
        recorded = logger_calls.get(tid, [])
        assert [c for c in recorded if c[0] not in EMULATED] == calls, f"thread {tid}"
    # Threads that made calls the runtime never saw made only emulated ones.
    for tid in logger_calls.keys() - runtime_calls.keys():
        assert {name for name, _ in logger_calls[tid]} <= EMULATED, tid


def test_trace_loads_with_quotes_and_backslashes_in_the_recipe_cache_path(plugin, tmp_path):
    # The first run fills the disk cache, the second loads its recipes from it; both traces
    # load, and record the recipe files as the runtime got them: descriptors of the store's own
    # files, never a path under the cache that anyone could redirect meanwhile.
    cache = tmp_path / 'recipe "cache" \\ dir'
    env = {"LD_PRELOAD": str(LOGGER), "TF_RECIPE_CACHE_PATH": str(cache)}
    plain, _ = train(plugin, tmp_path, "plain", {})
    for name, call in (("fill", "crvRecipeSerialize"), ("load", "crvRecipeDeSerialize")):
        logged, work = train(plugin, tmp_path, name, env)
        assert logged["loss"] == plain["loss"]
        records = [r for *_, r in read_trace(work / ".local.corvane_log.json")]
        files = [r["args"]["recipeFileName"] for r in records
                 if r.get("name") == call and "recipeFileName" in r.get("args", {})]
        assert files, name
        assert all(re.fullmatch(r"/proc/self/fd/[0-9]+", f) for f in files), files
    assert list(cache.glob("*.recipe")), "nothing was stored"


def test_launch_capture_in_a_keras_fit_stores_every_batch(plugin, tmp_path):
    # The plug-in's ordinary launch road (crvLaunchExt); the training step's recipe takes the
    # batch, so each of its launches stores the batch the step trains on.
    plain, _ = train(plugin, tmp_path, "plain", {})
    logged, work = train(plugin, tmp_path, "captured",
                         {"LD_PRELOAD": str(LOGGER),
                          "KVR_CORVANE_LOGGER_COMMANDS": "capture_launch_data=kavero_cluster"})
    assert logged["loss"] == plain["loss"]
    records = [r for *_, r in read_trace(work / ".local.corvane_log.json")]
    data = (work / ".local.corvane_log.data").read_bytes()
    x = np.random.RandomState(3).uniform(-1, 1, size=(64, 5)).astype(np.float32)
    y = (x.sum(axis=1, keepdims=True) > 0).astype(np.float32)
    batches = [(x[i:i + 16].tobytes(), y[i:i + 16].tobytes()) for i in range(0, 64, 16)] * 2
    ends = [r["args"] for r in records
            if r["name"] == "restore_launch_tensors" and r["ph"] == "E"]
    assert ends and all(e["status"] == 0 for e in ends)
    stored = [{data[o:o + n] for o, n in zip(e["offsets"], e["sizes"])} for e in ends]
    steps = [tensors for tensors in stored if x.itemsize * 16 * 5 in map(len, tensors)]
    assert len(steps) == len(batches)
    for tensors, (xb, yb) in zip(steps, batches):
        assert xb in tensors and yb in tensors


# A few steps on KVU recorded by TensorFlow's profiler; prints the names of the profile's events
# that belong to runtime calls.
PROFILED = r"""
import glob, json, re, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
@tf.function
def step(x):
    return tf.reduce_sum(tf.nn.relu(x * 2.0 + 1.0))
with tf.device("/device:KVU:0"):
    x = tf.constant(np.arange(12, dtype=np.float32).reshape(3, 4))
    want = step(x).numpy()  # compiled and launched once before profiling
    tf.profiler.experimental.start("profile")
    results = [step(x + float(i)) for i in range(3)]
    # Read inside the window, so that its device-to-host copies are among the activities.
    values = [float(r.numpy()) for r in results]
    tf.profiler.experimental.stop()
device = results[0].device
from tensorflow.core.profiler.protobuf import xplane_pb2
# TensorFlow splits an activity "name#key=value,...#" into the event's name and its stats.
raw, names, stats = b"", set(), set()
for path in glob.glob("profile/**/*.xplane.pb", recursive=True):
    data = open(path, "rb").read()
    raw += data
    space = xplane_pb2.XSpace()
    space.ParseFromString(data)
    for plane in space.planes:
        names.update(m.name for m in plane.event_metadata.values() if m.name.startswith("crv"))
        stats.update(m.name for m in plane.stat_metadata.values())
names = sorted(names)
keys = [k for k in ("launchTensorsInfo", "numberTensors", "pRecipeHandle") if k in stats]
print(json.dumps({"names": names, "keys": keys, "results": re.findall(rb"\{status=0\}", raw) != [],
                  "device": device, "values": values}))
"""


def test_traceme_mode_turns_calls_into_profiler_activities(plugin, tmp_path):
    import tensorflow as tf
    env = {"LD_PRELOAD": str(LOGGER), "KVR_CORVANE_LOGGER_COMMANDS": "enable_tf_profiler",
           "CORVANE_LOGGER_TF_VERSION": tf.__version__}
    child = run_python(PROFILED, plugin, env=env, cwd=tmp_path)
    assert child.returncode == 0, child.stderr[-4000:]
    out = json.loads(child.stdout.splitlines()[-1])
    assert out["device"].endswith("device:KVU:0")
    assert out["values"] == [float(np.sum(np.maximum(np.arange(12) * 2.0 + 1.0 + 2.0 * i, 0)))
                             for i in range(3)]
    # (A launch that has already finished on an idle stream records no event, so event calls
    # come and go with the machine's timing.)
    assert {"crvLaunchExt", "crvMemCopyAsync"} <= set(out["names"]), out
    assert out["keys"] == ["launchTensorsInfo", "numberTensors", "pRecipeHandle"]
    assert out["results"]
    # The calls became activities: no begin or end line went to the trace file.
    records = read_trace(tmp_path / ".local.corvane_log.json")
    assert not [r for *_, r in records if r.get("ph") in ("B", "E")
                and r["name"].startswith(("crv", "kvcl"))]
