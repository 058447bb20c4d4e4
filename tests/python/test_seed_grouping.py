"""Random-seed grouping: seed-provider nodes of a tf.function on KVU are merged into one
"KaveroRandomSeedGrouped" node, and every consumer still reads the seed its own node would have
produced, call after call. The oracle is the seed state's definition computed here on the host:
the CPU has no kernel of these device-only ops."""
import json
import textwrap

import numpy as np

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_SCRIPT = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json
    import sys
    import tensorflow as tf
    from tensorflow.core.framework import graph_pb2
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)

    PAIRS = json.loads(sys.argv[3])
    seed_graph = graph_pb2.GraphDef()
    for name, (seed, seed2) in PAIRS.items():
        node = seed_graph.node.add(name=name, op="KaveroRandomSeed", device="/device:KVU:0")
        node.attr["seed"].i = seed
        node.attr["seed2"].i = seed2

    @tf.function
    def seeds():
        found = tf.graph_util.import_graph_def(
            seed_graph, return_elements=[name + ":0" for name in PAIRS], name="seeds")
        with tf.device("/device:KVU:0"):
            return [tf.identity(s) for s in found] + [tf.cast(s, tf.float32) for s in found]

    out = {"calls": [], "devices": []}
    before = device_counters(sys.argv[2])
    for _ in range(2):
        with tf.device("/device:KVU:0"):
            values = seeds()
        out["calls"].append([v.numpy().tolist() for v in values])
        out["devices"] = [v.device for v in values]
    after = device_counters(sys.argv[2])
    out["launches"] = after.launches - before.launches
    out["copies_to_device"] = after.copies_enqueued[0] - before.copies_enqueued[0]
    print(json.dumps(out))
    """
)

# Two pairs, one with a seed beyond 32 bits (only its low bits count) and a negative one.
_PAIRS = {"a": [1, 2], "b": [3, 4], "c": [(1 << 32) + 5, -1]}


def _mersenne_first(value):
    """First output of the standard 32-bit Mersenne Twister seeded with `value`."""
    mt = [value & 0xFFFFFFFF]
    for i in range(1, 624):
        mt.append((1812433253 * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i) & 0xFFFFFFFF)
    y = (mt[0] & 0x80000000) | (mt[1] & 0x7FFFFFFF)
    y = mt[397] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
    y ^= y >> 11
    y ^= (y << 7) & 0x9D2C5680
    y ^= (y << 15) & 0xEFC60000
    return y ^ (y >> 18)


def _int32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def _first_seed(seed, seed2):
    """The first value of a seed node with this pair: its state's first step."""
    state = (_mersenne_first(seed) + (1 << 31) + _mersenne_first(seed2) + (1 << 31)) & 0xFFFFFFFF
    assert state != 0
    return _int32(state * 6795)


def test_grouped_seeds_equal_the_single_seeds(plugin, tmp_path):
    assert _mersenne_first(5489) == 3499211612  # the generator's published first value
    done = run_python(_SCRIPT, plugin, runtime_path(), json.dumps(_PAIRS), cwd=tmp_path,
                      env={"TF_CPP_MIN_LOG_LEVEL": "0", "TF_CPP_VMODULE": "random_seed_grouping=3"})
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # One group of all three nodes of the device was formed.
    assert "Random Seed Grouping: 3 seed nodes of /job:localhost/replica:0/task:0/device:KVU:0" \
        in done.stderr

    first = [_first_seed(*pair) for pair in _PAIRS.values()]
    expected = []
    # Each call yields the device seed after its own on-device update: the state's first step
    # plus one, then plus two.
    for call in range(2):
        ints = [_int32(v + call + 1) for v in first]
        expected.append([[i] for i in ints] + [[float(np.float32(i))] for i in ints])
    assert out["calls"] == expected
    assert all(d.endswith("device:KVU:0") for d in out["devices"]), out["devices"]
    assert out["launches"] > 0 and out["copies_to_device"] > 0
