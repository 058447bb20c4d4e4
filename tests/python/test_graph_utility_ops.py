"""Graph-utility kernels of KVU: their registrations (at load, or when the first device is
created), the device-address probe, DebugIdentityV2 in host memory and function calls placed on
the device."""
import json
import textwrap

import numpy as np
import pytest

from conftest import run_python
from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_QUEUED = {"DynamicStitch": 6, "Where": 10, "ProbeDeviceAddr": 1, "SparseSegmentSum": 2,
           "SparseSegmentSumWithNumSegments": 2, "SparseSegmentMean": 2,
           "SparseSegmentMeanWithNumSegments": 2, "SparseSegmentSqrtN": 4,
           "SparseSegmentSqrtNWithNumSegments": 2, "SparseSegmentSumGrad": 8,
           "SparseSegmentMeanGrad": 8, "SparseSegmentSqrtNGrad": 8,
           "KaveroSparseSegmentSumBwd": 8, "SparseToDense": 18}
_AT_LOAD = ["DebugIdentityV2", "PartitionedCall", "StatefulPartitionedCall"]

_REGISTRATIONS = textwrap.dedent(
    """
    import json, sys
    import tensorflow as tf
    from google.protobuf import json_format
    from tensorflow.python.framework import _op_def_registry, kernels

    ops = json.loads(sys.argv[2])

    def kvu_defs():
        return {op: [json_format.MessageToDict(k)
                     for k in kernels.get_registered_kernels_for_op(op).kernel
                     if k.device_type == "KVU"] for op in ops}

    def cpu_priorities(op):
        return sorted(k.priority for k in kernels.get_registered_kernels_for_op(op).kernel
                      if k.device_type == "CPU")

    tf.load_library(sys.argv[1])
    result = {"before": kvu_defs(), "probe_op": _op_def_registry.get("ProbeDeviceAddr") is not None,
              "summary_priorities": [cpu_priorities("WriteSummary"),
                                     cpu_priorities("WriteGraphSummary")],
              "dump_cpu": [k.device_type for k in
                           kernels.get_registered_kernels_for_op("KaveroDumpTensor").kernel]}
    tf.config.list_logical_devices()  # creates the first device
    result["after"] = kvu_defs()
    # A session makes devices of its own: a second KVU device, which must register nothing.
    with tf.compat.v1.Session(graph=tf.Graph()) as session:
        result["session_devices"] = [d.device_type for d in session.list_devices()]
    result["second"] = kvu_defs()
    print(json.dumps(result))
    """
)


def test_registrations_at_load_and_at_device_creation(plugin, tmp_path):
    ops = sorted(set(_QUEUED) | set(_AT_LOAD))
    out = run_python(_REGISTRATIONS, plugin, json.dumps(ops), cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    count = {k: {op: len(defs) for op, defs in got[k].items()} for k in ("before", "after",
                                                                          "second")}
    assert count["before"] == {op: 1 if op in _AT_LOAD else 0 for op in ops}
    assert count["after"] == {op: _QUEUED.get(op, 1) for op in ops}
    assert "KVU" in got["session_devices"]
    assert got["second"] == got["after"]
    assert got["probe_op"] and got["dump_cpu"] == ["CPU"]
    assert got["summary_priorities"] == [[0, 101], [0, 101]]

    def host(op):
        return [d.get("hostMemoryArg", []) for d in got["after"][op]]
    assert host("DynamicStitch") == [["indices", "data", "merged"]] * 6
    assert host("Where") == [[]] * 10
    assert host("ProbeDeviceAddr") == [["addr"]]
    assert host("DebugIdentityV2") == [["input", "output"]]
    assert host("PartitionedCall") == [[]] and host("StatefulPartitionedCall") == [[]]
    types = [d["constraint"][0]["allowedValues"]["list"]["type"][0]
             for d in got["after"]["Where"]]
    assert sorted(types) == sorted(["DT_FLOAT", "DT_BFLOAT16", "DT_INT64", "DT_INT32",
                                    "DT_INT16", "DT_INT8", "DT_UINT32", "DT_UINT16", "DT_UINT8",
                                    "DT_BOOL"])
    assert "constraint" not in got["after"]["ProbeDeviceAddr"][0]


def test_probe_gives_the_pools_device_address(kvu):
    got = kvu.call("probe_device_addresses")
    assert got[0] == "ok", got
    first, again, other, device, dtype = got[1:]
    # Device addresses of the stand-in: its arena, not a pool handle (bit 63) nor a host pointer.
    assert 0x0D00_0000_0000 <= first < 0x0E00_0000_0000, hex(first)
    assert first == again and other != first
    assert dtype == "uint64" and "KVU" in device
    # The op takes bfloat16, float, int8, int32 and int64 only.
    refused = kvu.call("probe_of_type", "int16")
    assert refused[:2] == ["error", "InvalidArgumentError"], refused
    assert "int16 is not in the list of allowed values" in refused[2], refused
    for dtype in ("bfloat16", "int8", "int64"):
        assert kvu.call("probe_of_type", dtype)[0] == "ok", dtype


def test_probe_between_clustered_nodes_stays_a_node_of_its_own(kvu):
    got = kvu.call("probe_function_placement")
    assert got["value"] == [8.0, 14.0]
    assert 0x0D00_0000_0000 <= got["addr"] < 0x0E00_0000_0000, hex(got["addr"])
    probes = [device for op, device in got["placed"] if op == "ProbeDeviceAddr"]
    assert len(probes) == 1 and "KVU" in probes[0], got["placed"]
    # The nodes around it are clustered.
    assert any(op == "KaveroCluster" for op, _ in got["placed"]), got["placed"]


def test_probe_releases_its_lock_so_defragmentation_runs(plugin, tmp_path):
    out = run_python(_DEFRAGMENT_AFTER_PROBE, plugin, cwd=tmp_path, timeout=300,
                     env={"KVUSIM_DEVICE_MEMORY_MB": "64", "TF_KVCL_MEMORY_ALLOWANCE_MB": "0"})
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["big_ok"] is True, got
    assert "Starting memory defragmentation" in out.stderr
    # The probed tensor survived the move intact.
    assert got["kept"] == got["kept_expected"]


# Fills a small device memory in a pattern only a defragmentation can make room in, after
# probing a tensor that stays; a lock the probe kept would stop the defragmentation for good.
_DEFRAGMENT_AFTER_PROBE = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    from tensorflow.python.eager import context, execute
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    mb = 1 << 18  # floats per MiB
    with tf.device("/device:KVU:0"):
        blocks = [tf.identity(tf.fill([4 * mb], float(i))) for i in range(12)]
        kept = blocks[1]
        execute.execute(b"ProbeDeviceAddr", 1, [kept], ("T", kept.dtype.as_datatype_enum),
                        context.context())[0].numpy()
        blocks = [b for i, b in enumerate(blocks) if i % 2 == 1]
        try:
            big = tf.identity(tf.fill([20 * mb], 2.0))
            big_ok = float(tf.reduce_sum(big[:4]).numpy()) == 8.0
        except tf.errors.ResourceExhaustedError as e:
            big_ok = str(e)[:300]
        kept_sum = float(tf.reduce_sum(kept).numpy())
    print(json.dumps({"big_ok": big_ok, "kept": kept_sum, "kept_expected": 4.0 * mb}))
    """
)


def test_debug_identity_v2_keeps_both_tensors_in_host_memory(kvu):
    attrs = {"tfdbg_context_id": "ctx", "op_name": "Op", "output_slot": 0,
             "tensor_debug_mode": 2, "debug_urls": []}
    kvu.check([
        Case(f"DebugIdentityV2/{dtype}", "DebugIdentityV2",
             {"input": t([[1, 2], [3, 4]], dtype)}, attrs=attrs, host=True)
        for dtype in ("float32", "int32", "bool", "bfloat16")])


@pytest.mark.expects_cpu_fallback(
    reason="call/failing: the device's cluster build refuses Where of a scalar, and the host's "
    "run of the cluster gives the refusal the row expects")
def test_function_calls_on_kvu(kvu):
    x = t(np.arange(6) - 2.5, "float32", [2, 3])
    kvu.check([
        Case("call/stateless", "function_call_on_device", {"x": x}, attrs={"stateful": False}),
        Case("call/stateful", "function_call_on_device", {"x": x}, attrs={"stateful": True}),
        Case("call/grad", "function_call_on_device", {"x": x}, attrs={"stateful": False},
             grad=["x"]),
        # A function that fails on the device fails the call with the function's name first.
        Case("call/failing", "failing_function_call", {"x": t(True, "bool")},
             expect_error=Raises("InvalidArgumentError", "{{function_node __inference_",
                                 "WhereOp : Unhandled input dimensions: 0")),
        Case("call/both_configs", "partitioned_call_with_configs", {"x": x},
             attrs={"config": "x", "config_proto": "y"},
             expect_error=Raises("InvalidArgumentError",
                                 "Provided both 'config' and 'config_proto' but only one "
                                 "should be provided.  Note the 'config' option is "
                                 "deprecated.")),
        Case("call/empty_configs", "partitioned_call_with_configs", {"x": x},
             attrs={"config": "", "config_proto": ""}),
    ])
