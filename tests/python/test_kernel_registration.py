"""Kernel registrations that the plug-in makes or edits in TensorFlow's registries.

- At load, TensorFlow's own host-side kernels of dataset, iterator, optional, staging, tensor-list
  and similar ops get "KVU" copies (some with host-memory arguments or a raised priority), and
  the device-default registrations of a few ops are removed.
- The op-constraint patch widens "CombinedNonMaxSuppression" to bfloat16 boxes and scores,
  while TensorFlow's CPU kernel keeps working on float32 (and refuses bfloat16 cleanly).
- Device creation runs the deferred kernel registration.

Everything that changes process-wide state runs in a fresh interpreter; the baseline, TensorFlow
without the plug-in, is taken in another one. The cases that only read share one interpreter with
the plug-in loaded (registrations listed before its device exists) and one without it.
"""
import json
import re
import textwrap

import pytest

from conftest import run_python

pytestmark = pytest.mark.xdist_group("kernel_registration")

# tensorflow_kvu::ModifyTfOpConstraints()
_MODIFY_SYMBOL = "_ZN14tensorflow_kvu21ModifyTfOpConstraintsEv"
# tensorflow_kvu::multigen::OpRegistrarData::instance_
_INSTANCE_SYMBOL = "_ZN14tensorflow_kvu8multigen15OpRegistrarData9instance_E"

# op -> (source device, host-memory arguments the KVU copy adds, priority of the copy or None
# for the source's own)
_REUSED = {
    **{
        op: ("GPU", [], None)
        for op in (
            "GeneratorDataset", "PrefetchDataset", "IteratorGetNext",
            "IteratorFromStringHandleV2", "IteratorToStringHandle", "IteratorGetNextAsOptional",
            "IteratorGetNextSync", "MakeIterator", "DeleteIterator", "SleepDataset",
            "ExperimentalSleepDataset", "WrapDatasetVariant", "UnwrapDatasetVariant",
            "IteratorV2", "AnonymousIterator", "AnonymousIteratorV2", "AnonymousIteratorV3",
            "OptionsDataset", "ExperimentalMapDataset",
        )
    },
    "StatelessRandomGetAlg": ("CPU", ["alg"], None),
    "StatelessRandomGetKeyCounter": ("CPU", ["seed", "key", "counter"], None),
    "StatelessRandomGetKeyCounterAlg": ("CPU", ["seed", "key", "counter", "alg"], None),
    "OptionalNone": ("GPU", [], 2),
    "OptionalFromValue": ("GPU", [], 2),
    "OptionalHasValue": ("GPU", [], 2),
    "OptionalGetValue": ("GPU", [], 2),
    "SymbolicGradient": ("CPU", [], 2),
    "_TensorToHashBucketFast": ("CPU", ["input", "output"], None),
    "TensorListSetItem": ("CPU", ["index"], None),
    "TensorListReserve": ("CPU", ["element_shape", "num_elements"], None),
    "TensorListPushBack": ("CPU", [], None),
    "TensorListLength": ("CPU", ["length"], None),
    "TensorListElementShape": ("CPU", ["element_shape"], None),
    "EmptyTensorList": ("CPU", ["element_shape", "max_num_elements"], None),
    "TensorListResize": ("CPU", ["size"], None),
    "TensorListConcatLists": ("CPU", [], None),
    "Stage": ("CPU", [], 2),
    "Unstage": ("CPU", [], 2),
    "StageClear": ("CPU", [], 2),
    "StagePeek": ("CPU", ["index"], None),
    "StageSize": ("CPU", ["size"], None),
    "MapClear": ("CPU", [], 2),
    "DataFormatDimMap": ("CPU", ["x", "y"], None),
    "MapSize": ("CPU", ["size"], None),
    "MapIncompleteSize": ("CPU", ["size"], None),
    "MapPeek": ("CPU", ["key", "indices", "values"], None),
    "MapStage": ("CPU", ["key", "indices", "values"], None),
    "MapUnstage": ("CPU", ["key", "indices", "values"], None),
    "MapUnstageNoKey": ("CPU", ["indices", "key", "values"], None),
    "GetOptions": ("CPU", ["input_dataset", "serialized_options"], None),
    "FinalizeDataset": ("GPU", [], None),
}

_DEFAULTS_REMOVED = [
    "Identity", "VarHandleOp", "TensorListStack", "TensorListGather", "TensorListConcat",
    "TensorListConcatV2", "TensorListPushBackBatch", "TensorListScatter", "TensorListScatterV2",
    "TensorListScatterIntoExistingList", "TensorListFromTensor", "GetSessionHandle",
    "GetSessionHandleV2", "GetSessionTensor", "CollectiveBcastRecv", "CollectiveBcastRecvV2",
    "CollectiveBcastSend", "CollectiveBcastSendV2", "CollectiveReduce", "CollectiveReduceV2",
    "CollectiveReduceV3", "CollectiveGather", "CollectiveGatherV2",
    "CollectiveInitializeCommunicator", "Unique", "LinSpace", "ParallelDynamicStitch",
]

# Helpers of the child processes: kernel definitions of ops, the op definition of
# CombinedNonMaxSuppression and a small run of TensorFlow's CPU kernel of it in both value types.
_CHILD_HELPERS = textwrap.dedent(
    """
    import ctypes, json, sys
    import tensorflow as tf
    from google.protobuf import json_format
    from tensorflow.core.framework import op_def_pb2
    from tensorflow.python.framework import _op_def_registry, kernels

    def kernel_defs(op):
        return [json_format.MessageToDict(k)
                for k in kernels.get_registered_kernels_for_op(op).kernel]

    def nms_op_def():
        d = op_def_pb2.OpDef()
        d.ParseFromString(_op_def_registry.get("CombinedNonMaxSuppression"))
        return json_format.MessageToDict(d)

    def nms_runs():
        # Two classes, overlapping boxes, one below the score threshold, padding in the output.
        boxes = [[[[0, 0, 1, 1]], [[0, 0.1, 1, 1.1]], [[0, 5, 1, 6]], [[0, 10, 1, 11]]]]
        scores = [[[0.9, 0.1], [0.8, 0.75], [0.7, 0.2], [0.05, 0.6]]]
        runs = {}
        # Soft placement would move the bfloat16 call to the KVU kernel.
        tf.config.set_soft_device_placement(False)
        with tf.device("/cpu:0"):
            for name, dtype in (("float32", tf.float32), ("bfloat16", tf.bfloat16)):
                try:
                    out = tf.image.combined_non_max_suppression(
                        tf.constant(boxes, dtype), tf.constant(scores, dtype),
                        max_output_size_per_class=2, max_total_size=5,
                        iou_threshold=0.5, score_threshold=0.15)
                    runs[name] = [tf.cast(t, tf.float32).numpy().tolist() for t in out]
                except Exception as e:  # unpatched TensorFlow refuses bfloat16 in Python
                    runs[name] = type(e).__name__
        return runs

    def nms_state():
        return {"op_def": nms_op_def(), "kernels": kernel_defs("CombinedNonMaxSuppression"),
                "runs": nms_runs()}
    """
)

_LISTED_OPS = sorted(set(_REUSED) | set(_DEFAULTS_REMOVED) | {"Stage", "MapUnstageNoKey"})

# TensorFlow alone: the registrations and the op definition the plug-in starts from.
_BASELINE_CASE = _CHILD_HELPERS + textwrap.dedent(
    """
    print(json.dumps({"kernels": {op: kernel_defs(op) for op in json.loads(sys.argv[1])},
                      "nms": nms_state()}))
    """
)

# With the plug-in loaded: its registrations before a device exists, the deferred registration
# that device creation runs, then a dataset pipeline with KVU as the default device.
_LOADED_CASE = _CHILD_HELPERS + textwrap.dedent(
    """
    tf.load_library(sys.argv[2])
    lib = ctypes.CDLL(sys.argv[2])

    def queued():
        # OpRegistrarData begins with its std::vector of registrar pointers.
        data = ctypes.c_void_p.in_dll(lib, "%s").value
        if not data:
            return 0
        begin, end = (ctypes.c_void_p * 2).from_address(data)
        return ((end or 0) - (begin or 0)) // ctypes.sizeof(ctypes.c_void_p)

    def patched():
        return any(a["name"] == "dtype" for a in nms_op_def()["attr"])

    result = {"kernels": {op: kernel_defs(op) for op in json.loads(sys.argv[1])}}
    result["build"] = {"queued_before": queued(), "patched_before": patched()}
    tf.config.list_logical_devices()  # creates the devices
    result["build"].update(queued_after=queued(), patched_after=patched())
    with tf.device("/device:KVU:0"):
        ds = tf.data.Dataset.range(10).map(lambda x: x * 3 + 1).prefetch(2)
        values = [int(v) for v in ds]
        twice = [int(v) for v in ds]  # a second iterator over the same pipeline
    result["pipeline"] = {"values": values, "twice": twice}
    print(json.dumps(result))
    """
    % _INSTANCE_SYMBOL
)

# The op-constraint patch applied by hand, twice, before any device exists.
_PATCHED_CASE = _CHILD_HELPERS + textwrap.dedent(
    """
    tf.load_library(sys.argv[1])
    patch = getattr(ctypes.CDLL(sys.argv[1]), "%s")
    patch()
    first = nms_op_def()
    patch()  # a second application leaves the patched definition
    result = nms_state()
    result["stable"] = first == result["op_def"]
    print(json.dumps(result))
    """
    % _MODIFY_SYMBOL
)


def _run(code, *args, cwd):
    done = run_python(code, *args, cwd=cwd, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def baseline(tmp_path_factory):
    return _run(_BASELINE_CASE, json.dumps(_LISTED_OPS), cwd=tmp_path_factory.mktemp("baseline"))


@pytest.fixture(scope="module")
def loaded(plugin, tmp_path_factory):
    return _run(_LOADED_CASE, json.dumps(_LISTED_OPS), plugin,
                cwd=tmp_path_factory.mktemp("loaded"))


def _on(defs, device, label=""):
    return [d for d in defs if d["deviceType"] == device and d.get("label", "") == label]


def _canonical(defs):
    return sorted(json.dumps(d, sort_keys=True) for d in defs)


def test_reused_kernels_are_copies_of_their_source_with_the_edit(baseline, loaded):
    baseline, loaded = baseline["kernels"], loaded["kernels"]
    for op, (source, host_memory, priority) in sorted(_REUSED.items()):
        sources = _on(baseline[op], source)
        assert sources, f"TensorFlow registers no {source} kernel of {op}"
        assert not _on(baseline[op], "KVU")
        expected = []
        for d in sources:
            copy = dict(d, deviceType="KVU")
            if host_memory:
                copy["hostMemoryArg"] = d.get("hostMemoryArg", []) + host_memory
            if priority is not None:
                copy["priority"] = priority
            expected.append(copy)
        assert _canonical(_on(loaded[op], "KVU")) == _canonical(expected), op
        # The sources themselves stay as they were.
        assert _canonical(_on(loaded[op], source)) == _canonical(sources), op


def test_device_default_registrations_are_removed(baseline, loaded):
    baseline, loaded = baseline["kernels"], loaded["kernels"]
    # Without the plug-in, most of these ops have a device-default kernel; with it, none has.
    assert sum(bool(_on(baseline[op], "DEFAULT")) for op in _DEFAULTS_REMOVED) >= 15
    for op in _DEFAULTS_REMOVED:
        assert not _on(loaded[op], "DEFAULT"), op
        assert _canonical(_on(loaded[op], "CPU")) == _canonical(_on(baseline[op], "CPU")), op
    # No KVU kernel at all for an op the device does not serve.
    for op in ("GetSessionHandle", "GetSessionHandleV2", "GetSessionTensor"):
        assert not _on(loaded[op], "KVU"), op
    # Defaults of other ops stay.
    for op in ("Stage", "MapUnstageNoKey"):
        assert _on(baseline[op], "DEFAULT")
        assert _on(loaded[op], "DEFAULT") == _on(baseline[op], "DEFAULT"), op


def _args_by_name(op_def, key):
    return {a["name"]: a for a in op_def[key]}


def test_combined_nms_accepts_bfloat16_after_the_patch_and_cpu_kernel_still_works(
        plugin, baseline, tmp_path):
    before = baseline["nms"]
    after = _run(_PATCHED_CASE, plugin, cwd=tmp_path)
    assert after["stable"]

    attrs = {a["name"]: a for a in after["op_def"]["attr"]}
    assert attrs["dtype"]["type"] == "type"
    assert attrs["dtype"]["allowedValues"]["list"]["type"] == ["DT_FLOAT", "DT_BFLOAT16"]
    assert attrs["dtype"]["defaultValue"] == {"type": "DT_FLOAT"}
    assert "dtype" not in {a["name"] for a in before["op_def"]["attr"]}
    # Other attributes keep their defaults.
    for attr in before["op_def"]["attr"]:
        assert attrs[attr["name"]]["type"] == attr["type"]
        assert attrs[attr["name"]]["defaultValue"] == attr["defaultValue"]

    retyped = {"boxes", "scores", "nmsed_boxes", "nmsed_scores", "nmsed_classes"}
    for key in ("inputArg", "outputArg"):
        old, new = _args_by_name(before["op_def"], key), _args_by_name(after["op_def"], key)
        assert list(old) == list(new)  # same arguments, same order
        for name in new:
            if name in retyped:
                assert new[name] == {"name": name, "typeAttr": "dtype"}
            else:
                assert new[name] == old[name]

    # TensorFlow's CPU kernel computes what it computed before, and is kept to float32.
    assert after["runs"]["float32"] == before["runs"]["float32"]
    assert before["runs"]["float32"][3] == [4.0]
    # Pinned to the CPU with soft placement off: no CPU kernel takes bfloat16.
    assert after["runs"]["bfloat16"] == "InvalidArgumentError"
    (cpu,) = [k for k in after["kernels"] if k["deviceType"] == "CPU"]
    assert cpu["constraint"] == [
        {"name": "dtype", "allowedValues": {"list": {"type": ["DT_FLOAT"]}}}
    ]


def test_device_creation_runs_the_deferred_registration(loaded):
    # Registrars wait in the queue from load on; the first device creation runs them all, and
    # with them the op-definition patch.
    assert loaded["build"]["queued_before"] > 0
    assert not loaded["build"]["patched_before"]
    assert loaded["build"]["queued_after"] == 0
    assert loaded["build"]["patched_after"]


def test_dataset_pipeline_with_kvu_as_default_device(loaded):
    # TensorFlow places the source dataset on the host (it has no device kernel); the pipeline
    # must still work with the device as the default, iterated twice.
    expected = [x * 3 + 1 for x in range(10)]
    assert loaded["pipeline"]["values"] == expected
    assert loaded["pipeline"]["twice"] == expected


# The registration log's two counters of the generation checks, from a child with the
# registration module's verbose level 10. Ops checked per generation: "Lgamma" and
# "KaveroMaskedBatchMatMulV2" count once each, the Unique family ("Unique", "UniqueV2",
# "UniqueWithCounts", "UniqueWithCountsV2") once per variant, two each: 1 + 1 + 4 * 2 = 10
# checks; all of them skipped where the generation has neither node, none on 4 and 5.
@pytest.mark.parametrize("generation,verified,skipped", [(2, 10, 10), (4, 10, 0), (6, 10, 10)])
def test_registration_log_counts_each_generation_check(plugin, tmp_path, generation, verified,
                                                       skipped):
    code = textwrap.dedent(
        """
        import sys
        import tensorflow as tf
        tf.load_library(sys.argv[1])
        tf.config.list_logical_devices()  # creates the devices
        """
    )
    done = run_python(code, plugin, cwd=tmp_path, timeout=300,
                      env={"KVUSIM_DEVICE_TYPE": str(generation),
                           "TF_CPP_VMODULE": "op_registrar=10"})
    assert done.returncode == 0, done.stderr[-4000:]
    counters = {}
    for name, value in re.findall(r"OpRegistrarCounters: (\w+) = (\d+)", done.stderr):
        assert name not in counters, f"{name} logged twice"
        counters[name] = int(value)
    assert counters["OP_support_verified_for_current_device_type"] == verified
    assert counters["KaveroOpRegistrar_VariantImpl_skipped_in_runtime_op_unsupported"] == skipped
