"""The summary writers: after a graph ran on KVU, a graph summary of the run-metadata kind also
carries that graph as the device's passes left it and, with GRAPH_VISUALIZATION, the
accelerator graphs of its clusters; other summaries are written exactly as TensorFlow writes
them. Each case runs in a fresh interpreter and reads back the event file it wrote."""
import json
import textwrap

from conftest import plugin_path, run_python

_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import tensorflow as tf
    from tensorflow.core.framework import summary_pb2
    from tensorflow.core.protobuf import config_pb2
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    logdir, how = sys.argv[2], sys.argv[3]

    @tf.function
    def f(x):
        return tf.nn.relu(x * 2.0 + 1.0) - 0.5

    with tf.device("/device:KVU:0"):
        f(tf.constant([1.0, -3.0, 2.0])).numpy()

    writer = tf.summary.create_file_writer(logdir)
    with writer.as_default():
        if how == "graph":
            tf.summary.graph(tf.Graph().as_graph_def())
        else:
            meta = summary_pb2.SummaryMetadata()
            meta.plugin_data.plugin_name = how
            tf.summary.write("user_tag", tf.constant(1.0), step=3, metadata=meta)
        # More summaries with nothing run in between add no device graph.
        for _ in range(4):
            tf.summary.graph(tf.Graph().as_graph_def())
    writer.flush()

    events = []
    for path in tf.io.gfile.glob(logdir + "/*"):
        for e in tf.compat.v1.train.summary_iterator(path):
            for v in e.summary.value:
                nodes = []
                if v.tag != "user_tag":
                    rm = config_pb2.RunMetadata()
                    rm.ParseFromString(tf.make_ndarray(v.tensor).item())
                    nodes = [n.op for fg in rm.function_graphs
                             for n in fg.pre_optimization_graph.node]
                events.append({"step": e.step, "tag": v.tag,
                               "plugin": v.metadata.plugin_data.plugin_name, "nodes": nodes})
    print(json.dumps(events))
    """
)


def _run(tmp_path, how, env=None):
    out = run_python(_SCRIPT, plugin_path(), tmp_path / "logs", how, cwd=tmp_path, env=env,
                     timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1]), out.stderr


def _events(tmp_path, how, env=None):
    return _run(tmp_path, how, env)[0]


def _device_tags(events):
    return [e["tag"] for e in events if e["tag"] != "user_tag"]


def test_a_graph_summary_carries_the_graph_that_ran_and_its_compiled_clusters(tmp_path):
    events = _events(tmp_path, "graph", env={"GRAPH_VISUALIZATION": "1"})
    tags = _device_tags(events)
    post = [e for e in events if e["tag"].startswith("post_optimization_graph_")]
    assert post and post[0]["tag"] == "post_optimization_graph_0", tags
    assert all(e["plugin"] == "graph_run_metadata_graph" for e in events
               if e["tag"] in tags), events
    # The graph as the device's passes left it: its work is inside a cluster op.
    assert any("KaveroCluster" in n or "KaveroLaunch" in n for e in post for n in e["nodes"]), \
        post
    pre = [e for e in events if e["tag"].startswith("pre_graph_")]
    compiled = [e for e in events if e["tag"].startswith("post_graph_")]
    assert pre and len(pre) == len(compiled), tags
    # The accelerator graphs name its node kernels.
    assert any(n.startswith("mult") or n.startswith("relu") for e in compiled
               for n in e["nodes"]), compiled
    # Everything came with the first graph summary; the second found nothing new to add.
    assert len(tags) == len(set(tags))


def test_only_graph_run_metadata_summaries_take_the_device_graphs(tmp_path):
    for plugin, expected in (("graph_run_metadata", True), ("scalars", False),
                             ("graph_keras_model", False)):
        where = tmp_path / plugin
        where.mkdir()
        events = _events(where, plugin)
        assert [e for e in events if e["tag"] == "user_tag"], events
        added = [e for e in events if e["tag"].startswith("post_optimization_graph_")]
        assert added and added[0]["tag"] == "post_optimization_graph_0", events
        if expected:
            # Right after the user's value, with its metadata and step.
            assert all(e["plugin"] == plugin and e["step"] == 3 for e in added), added
        else:
            # The graph waited for the plain graph summary after it (step 0).
            assert all(e["plugin"] == "graph_run_metadata_graph" and e["step"] == 0
                       for e in added), added


def test_visualization_off_writes_only_the_users_summaries(tmp_path):
    events, log = _run(tmp_path, "graph_run_metadata",
                       env={"KVR_ENABLE_CORVANE_TF_VISUALIZATION": "false",
                            "TF_CPP_VMODULE": "kvu_write_summary=1"})
    assert _device_tags(events) == [], events
    assert [e["tag"] for e in events] == ["user_tag"], events
    # Said on the first three of the six summaries only.
    assert log.count("Skipping corvane tf visualization") == 3, log[-3000:]
