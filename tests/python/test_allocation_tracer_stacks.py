"""Stack mode of the allocation tracer in a real process: a KVU tensor still alive when the
process ends is dumped at exit as an abandoned chunk, grouped under the stack that allocated it,
and that stack names the allocator's functions."""
import json

import pytest

from conftest import run_python

# Held by a reference that is never dropped, so the interpreter's shutdown does not free it and
# the tracer's exit dump still finds the chunk.
_CHILD = """
import ctypes, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
with tf.device("/device:KVU:0"):
    kept = tf.constant(np.arange(int(sys.argv[2]), dtype=np.float32))
ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))
print(kept.device)
"""

_ELEMENTS = 750_001  # an odd size no other chunk of the process has
_BYTES = 4 * _ELEMENTS

# The road from TensorFlow's request down to the allocator that reported the chunk, innermost
# first: the device allocator, the memory pool, the plug-in's TensorFlow allocator, the tensor.
_ALLOCATOR_FRAMES = ("corvane_helpers::KaveroBFCAllocator<", "::AllocateRaw(",
                     "corvane_helpers::KaveroMemoryPool::AllocAndTakeMemory(",
                     "tensorflow_kvu::KVUAllocator::AllocateRaw(", "tensorflow::Tensor::Tensor(")


def _kept_group(cwd):
    """The one exit dump's session-1 group of device chunks that holds the kept tensor."""
    (dump,) = cwd.glob("*_terminate.json")
    document = json.loads(dump.read_text())
    assert document[0]["session"] == 1, document
    groups = [g for g in document[0]["KVU"] if _BYTES <= g["size"] < 2 * _BYTES]
    assert len(groups) == 1, document[0]["KVU"]
    return groups[0]


@pytest.mark.parametrize("listing", [False, True], ids=["pointers_off", "pointers_on"])
def test_chunk_alive_at_exit_is_dumped_under_the_stack_that_allocated_it(plugin, tmp_path,
                                                                         listing):
    commands = "stack_trace:" + (" pointers_trace:on" if listing else "")
    done = run_python(_CHILD, plugin, _ELEMENTS, env={"TF_DEBUG_CMDS": commands}, cwd=tmp_path,
                      timeout=300)
    assert done.returncode == 0, done.stderr[-6000:]
    assert done.stdout.strip().splitlines()[-1].endswith("device:KVU:0"), done.stdout
    assert "stack_measure: 1" in done.stderr, done.stderr[-3000:]

    group = _kept_group(tmp_path)
    assert group["count"] == 1, group
    frames = group["stack"].splitlines()
    # The first frame is the allocator that reported the chunk (the tracer's own are left out),
    # then its callers in order, each a symbolised "function+offset".
    assert frames[0].startswith(_ALLOCATOR_FRAMES[0]) and _ALLOCATOR_FRAMES[1] in frames[0], frames
    at = [next((i for i, f in enumerate(frames) if name in f), None)
          for name in _ALLOCATOR_FRAMES[2:]]
    assert None not in at and at == sorted(at), (at, frames)
    assert all(f.rpartition("+")[2].isdigit() for f in frames[:at[-1] + 1]), frames
    assert not any(f.startswith("allocation_tracer::") for f in frames), frames

    if listing:
        (pointer,) = group["pointers"]
        assert pointer["size"] == str(group["size"]), group
        assert int(pointer["address"]) != 0 and int(pointer["op_no"]) > 1, pointer
    else:
        assert group["pointers"] == [], group
