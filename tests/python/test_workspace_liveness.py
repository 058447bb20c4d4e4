"""Whole training steps on the device's own memory: the stand-in's compiler plans a recipe's
workspace by liveness, so a step needs about its peak of live bytes instead of the sum of all its
temporaries.

- One Adam step of a transformer stack of about 100 M parameters (transformer_stack.py) runs on
  the default stand-in (4 GiB) with the CPU fallback off and soft placement off: the loss and
  every updated weight equal the CPU's, and no work falls back to the CPU.
- A tf.function over a `None` batch (range recipes, whose buffers are sized for the range's
  largest shape) with elementwise chains, a tensor read again at the end, reshapes and its
  gradient gives the CPU's values at every batch size, clustered and op by op.
- A cluster whose workspace truly exceeds the device: with the fallback off, the step fails with
  one error naming the recipe, the bytes asked and the device's memory; with it allowed, the
  fallback's first record says the same, each retry of a part asks for less than the whole, and
  the result is the CPU's.
"""
import json
import re

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, fallbacks_since, run_python, runtime_path

_STACK = COUNTERS_PRELUDE + r"""
import json, sys
import numpy as np
import tensorflow as tf
import transformer_stack as stack
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
weights = stack.initial_weights()
tokens, labels = stack.batch()
cpu_step, cpu_vars = stack.make_step(tf, "/device:CPU:0", weights)
cpu_loss = cpu_step(tokens, labels)
# The CPU's updates and what they were made from, before the KVU copy's memory is taken.
cpu_after = [v.numpy() for v in cpu_vars]
del cpu_vars, cpu_step
kvu_step, kvu_vars = stack.make_step(tf, "/device:KVU:0", weights)
before = device_counters(sys.argv[2]).launches
kvu_loss = kvu_step(tokens, labels)
launches = device_counters(sys.argv[2]).launches - before
moved = [float(np.max(np.abs(a - w))) for a, w in zip(cpu_after, weights)]
diff = [float(np.max(np.abs(v.numpy() - a))) for v, a in zip(kvu_vars, cpu_after)]
ulp = [float(np.spacing(np.max(np.abs(a)))) for a in cpu_after]
print(json.dumps({"losses": [cpu_loss, kvu_loss], "launches": launches, "moved": moved,
                  "diff": diff, "ulp": ulp, "params": int(sum(w.size for w in weights)),
                  "devices": sorted({v.device for v in kvu_vars})}))
"""


def test_transformer_stack_step_trains_on_the_default_device_with_the_fallback_off(plugin):
    done = run_python(_STACK, plugin, runtime_path(), cwd=".",
                      env={"TF_CPU_RUNTIME_FALLBACK": "off"}, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert 90e6 < out["params"] < 110e6, out["params"]
    assert out["devices"] == ["/job:localhost/replica:0/task:0/device:KVU:0"], out["devices"]
    assert out["launches"] > 0
    cpu_loss, kvu_loss = out["losses"]
    assert abs(kvu_loss - cpu_loss) <= 1e-6 * abs(cpu_loss), out["losses"]
    # Every weight moved, and the device's update equals the CPU's to a thousandth of how far it
    # moved (and the rounding of the weight itself): a missed or doubled update, or one made
    # from a clobbered gradient, is off by about the whole move.
    for k, (moved, diff, ulp) in enumerate(zip(out["moved"], out["diff"], out["ulp"])):
        assert moved > 0 and diff <= 1e-3 * moved + 2 * ulp, (k, moved, diff, ulp)


_GRAPH = COUNTERS_PRELUDE + r"""
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
w = np.random.RandomState(2).uniform(-0.5, 0.5, (64, 64)).astype(np.float32)

@tf.function(input_signature=[tf.TensorSpec([None, 64], tf.float32)])
def f(x):
    with tf.GradientTape() as tape:
        tape.watch(x)
        a = tf.nn.relu(x * 1.5 + 0.25) - 0.125          # an elementwise chain
        b = tf.matmul(a, tf.constant(w))
        c = tf.nn.softmax(tf.reshape(b, [-1, 8, 8]))      # a reshape and back
        d = tf.tanh(tf.reshape(c, [-1, 64]) * 3.0 + b)
        loss = tf.reduce_sum(d * a) + tf.reduce_sum(tf.exp(a * 0.01))  # a, read again at the end
    return loss, tape.gradient(loss, x)

out = []
for n in (8, 1, 7, 64, 2, 8):
    x = np.random.RandomState(n).uniform(-1, 1, (n, 64)).astype(np.float32)
    with tf.device("/device:CPU:0"):
        want = [t.numpy() for t in f(tf.constant(x))]
    before = device_counters(sys.argv[2]).launches
    with tf.device("/device:KVU:0"):
        got = f(tf.constant(x))
    launches = device_counters(sys.argv[2]).launches - before
    out.append({"n": n, "launches": launches, "devices": [g.device for g in got],
                "rel": [float(np.max(np.abs(g.numpy() - v)) / np.max(np.abs(v))) for g, v in zip(got, want)]})
print(json.dumps(out))
"""


@pytest.mark.parametrize("clustering", ["on", "off"])
def test_graph_over_a_none_batch_gives_the_cpus_values_and_gradient(plugin, clustering):
    env = {"TF_DISABLE_VORUDE": "1" if clustering == "off" else None}
    done = run_python(_GRAPH, plugin, runtime_path(), cwd=".", env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    for row in json.loads(done.stdout.strip().splitlines()[-1]):
        assert row["launches"] > 0, row
        assert all(d.endswith("device:KVU:0") for d in row["devices"]), row
        assert max(row["rel"]) <= 1e-6, row  # against the largest value: rounding alone


_TWO_TILES = r"""
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)

@tf.function
def f(x, y):
    # Two 36 MB temporaries live at once (75.5 MB of workspace), each one alone well within the
    # device's 64 MB.
    a = tf.tile(x, [6, 6])
    b = tf.tile(y, [6, 6])
    s = tf.reduce_sum(tf.exp(a * 1e-3), axis=1)
    t = tf.reduce_sum(tf.exp(b * 2e-3), axis=1)
    return s * 0.5 + t

rng = np.random.RandomState(0)
x = rng.uniform(-1, 1, (512, 512)).astype(np.float32)
y = rng.uniform(-1, 1, (512, 512)).astype(np.float32)
with tf.device("/device:CPU:0"):
    want = f(tf.constant(x), tf.constant(y)).numpy()
try:
    with tf.device("/device:KVU:0"):
        got = f(tf.constant(x), tf.constant(y))
    print(json.dumps({"device": got.device,
                      "rel": float(np.max(np.abs(got.numpy() - want) / np.abs(want)))}))
except tf.errors.OpError as e:
    print(json.dumps({"error": [type(e).__name__, e.message]}))
"""

_SMALL_DEVICE = {"KVUSIM_DEVICE_MEMORY_MB": "64", "TF_KVCL_MEMORY_ALLOWANCE_MB": "0"}
_REFUSAL = re.compile(r"graph::launch of recipe (kavero_cluster_\w+): no workspace of (\d+) bytes "
                      r"\(device memory (\d+) bytes\)")


def test_workspace_beyond_the_device_fails_with_the_recipe_the_bytes_and_the_memory(plugin):
    done = run_python(_TWO_TILES, plugin, cwd=".",
                      env={**_SMALL_DEVICE, "TF_CPU_RUNTIME_FALLBACK": "off"})
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out.get("error", [None])[0] == "InternalError", out
    found = _REFUSAL.search(out["error"][1])
    assert found, out["error"][1]
    asked, memory = int(found.group(2)), int(found.group(3))
    assert asked > memory > 60 << 20, (asked, memory)


@pytest.mark.expects_cpu_fallback(reason="the cluster's workspace exceeds the device: its parts "
                                         "that still do not fit run on the CPU")
def test_workspace_beyond_the_device_is_split_into_parts_that_ask_for_less(plugin):
    seen = len(fallbacks_since(0))
    done = run_python(_TWO_TILES, plugin, cwd=".",
                      env={**_SMALL_DEVICE, "TF_CPU_RUNTIME_FALLBACK": "allow"})
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert "error" not in out, out
    assert out["rel"] <= 1e-6, out
    records = fallbacks_since(0)[seen:]
    asks = [(line, _REFUSAL.search(line)) for line in records if "launch-failed" in line]
    assert asks and asks[0][1] and "depth=0" in asks[0][0], records
    whole = int(asks[0][1].group(2))
    for line, found in asks[1:]:
        assert found is None or int(found.group(2)) < whole, (line, records)
