"""TensorFlow's scoped-allocator ops on "/device:KVU:0": "_ScopedAllocator" gives two producers
their outputs as fields of one backing tensor, "_ScopedAllocatorConcat" hands that tensor on
whole and "_ScopedAllocatorSplit" hands the fields out again; a concat that expects more
elements than the backing holds fails with the kernel's message."""
import json

from kvu_tester import kernel_def
from kvu_tester import kvu  # noqa: F401 (the fixture)


def test_fields_share_the_backing_tensor_and_bad_concats_fail(kvu):
    out = kvu.call("scoped_allocator_graphs")
    assert out["good"][0] == "ok", out["good"]
    concat, first, second = out["good"][1:]
    # The producers wrote into the backing buffer: the concat's one tensor holds both fields.
    assert first == [2.0 * k for k in range(16)]
    assert second == [2.0 * (100 + k) for k in range(16)]
    assert concat == first + second
    assert out["too_few"][:2] == ["error", "InvalidArgumentError"], out["too_few"]
    assert "Backing tensor num elements 32 is not >= to expected 33" in out["too_few"][2]
    # The scoped-allocator passes detach the allocator from its producers before the device's
    # rewrites and attach it again to whatever feeds the concat: a producer the allocator was
    # not given becomes a field, and the concat holds it.
    assert out["foreign"][0] == "ok", out["foreign"]
    assert list(out["foreign"][1]) == first + second


def test_registered_scoped_allocator_kernels(kvu):
    ops = ["_ScopedAllocator", "_ScopedAllocatorConcat", "_ScopedAllocatorSplit"]
    found = kvu.call("registered_kvu_kernels", ops)
    for op in ops:
        assert [json.dumps(d, sort_keys=True) for d in found[op]] == [
            json.dumps(kernel_def(op), sort_keys=True)], (op, found[op])
