"""KaveroDumpTensor, the host op that writes tensors as pairs of gzip files: the file format,
dumps that are never overwritten, a variable read while another thread assigns it, files two
threads race to create, and a lost dump that is logged but does not stop the step. Each case runs
in a fresh interpreter, whose log it reads."""
import gzip
import json
import re
import textwrap

import numpy as np

from conftest import run_python

_PRELUDE = textwrap.dedent(
    """
    import json, os, sys, threading
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)

    from tensorflow.python.eager import context, execute

    def dump(inputs, names, prefix, op_name="MyOp", var_name_placeholder=None):
        # An op of the plug-in: not in tf.raw_ops.
        attrs = ("T", [x.dtype.as_datatype_enum for x in inputs], "output_stream", prefix,
                 "tensorNames", names, "op_name", op_name)
        if var_name_placeholder is not None:
            attrs += ("var_name_placeholder", var_name_placeholder)
        with tf.device("/device:CPU:0"):
            execute.execute(b"KaveroDumpTensor", 0, inputs, attrs, context.context())
    """
)


def _run(tmp_path, body, env=None):
    out = run_python(_PRELUDE + textwrap.dedent(body), _plugin(), cwd=tmp_path, timeout=300,
                     env=env)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1]), out.stderr


def _plugin():
    from conftest import plugin_path
    return plugin_path()


def _unzip(path):
    with gzip.open(path, "rb") as f:
        return f.read()


def test_a_dump_holds_the_bytes_and_a_metadata_line_and_is_never_overwritten(tmp_path):
    out = tmp_path / "dumps"
    out.mkdir()
    got, log = _run(tmp_path, f"""
        prefix = {str(out) + "/"!r}
        with tf.device("/device:KVU:0"):  # reaches the host op through a device-to-host copy
            x = tf.constant([[1.5, -2.0, 3.0], [0.0, 7.25, -0.5]])
        dump([x, tf.constant([1, 2], tf.int64), tf.zeros([0, 3])], ["a/b", "c", "e/m/p"], prefix)
        first = {{n: os.stat(prefix + n).st_mtime_ns for n in os.listdir(prefix)}}
        dump([x * 2, tf.constant([9, 9], tf.int64), tf.zeros([0, 3])], ["a/b", "c", "e/m/p"],
             prefix, op_name="Other")
        second = {{n: os.stat(prefix + n).st_mtime_ns for n in os.listdir(prefix)}}
        print(json.dumps({{"same": first == second, "files": sorted(first)}}))
        """)
    assert got["files"] == sorted(f"{stem}_{kind}.gz" for stem in ("a_b", "c", "e_m_p")
                                  for kind in ("data", "metadata"))
    assert got["same"]
    x = np.array([[1.5, -2.0, 3.0], [0.0, 7.25, -0.5]], np.float32)
    assert _unzip(out / "a_b_data.gz") == x.tobytes()
    assert _unzip(out / "a_b_metadata.gz") == b"a/b;float;[2,3];MyOp\n"
    assert _unzip(out / "c_data.gz") == np.array([1, 2], np.int64).tobytes()
    assert _unzip(out / "c_metadata.gz") == b"c;int64;[2];MyOp\n"
    assert _unzip(out / "e_m_p_data.gz") == b""
    assert _unzip(out / "e_m_p_metadata.gz") == b"e/m/p;float;[0,3];MyOp\n"
    # The second run found every pair and said so once per input.
    for stem in ("a_b", "c", "e_m_p"):
        assert log.count(f"File already exist {out}/ file name {stem}") == 1, log[-3000:]


def test_a_missing_directory_loses_the_dump_loudly_but_the_op_succeeds(tmp_path):
    missing = tmp_path / "no" / "such"
    got, log = _run(tmp_path, f"""
        dump([tf.constant([1.0]), tf.constant([2.0])], ["x", "y"], {str(missing) + "/"!r})
        print(json.dumps({{"ok": True}}))
        """)
    assert got["ok"] and not missing.exists()
    for name in ("x", "y"):
        assert f"Tensor dump of '{name}' not written under '{missing}/'" in log, log[-3000:]


def test_too_few_tensor_names_are_refused(tmp_path):
    got, _ = _run(tmp_path, f"""
        try:
            dump([tf.constant([1.0]), tf.constant([2.0])], ["only_one"], {str(tmp_path) + "/"!r})
            print(json.dumps({{"error": None}}))
        except tf.errors.InvalidArgumentError as e:
            print(json.dumps({{"error": str(e)}}))
        """)
    assert "KaveroDumpTensor: 1 tensorNames for 2 inputs" in got["error"]
    assert list(tmp_path.glob("*.gz")) == []


def test_threads_racing_on_one_name_write_one_intact_pair(tmp_path):
    out = tmp_path / "race"
    out.mkdir()
    threads = 8
    got, log = _run(tmp_path, f"""
        prefix = {str(out) + "/"!r}
        values = [tf.fill([256, 256], float(i)) for i in range({threads})]
        barrier = threading.Barrier({threads})
        errors = []

        def one(i):
            barrier.wait()
            try:
                dump([values[i]], ["same/name"], prefix)
            except Exception as e:
                errors.append(repr(e))

        workers = [threading.Thread(target=one, args=(i,)) for i in range({threads})]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=120)
        print(json.dumps({{"errors": errors, "files": sorted(os.listdir(prefix))}}))
        """)
    assert got["errors"] == [] and got["files"] == ["same_name_data.gz", "same_name_metadata.gz"]
    data = np.frombuffer(_unzip(out / "same_name_data.gz"), np.float32)
    assert data.size == 256 * 256 and (data == data[0]).all()
    assert _unzip(out / "same_name_metadata.gz") == b"same/name;float;[256,256];MyOp\n"
    assert log.count("File already exist") == threads - 1, log[-3000:]


def test_a_variable_assigned_while_it_is_dumped_gives_one_whole_value(tmp_path):
    out = tmp_path / "var"
    out.mkdir()
    got, log = _run(tmp_path, f"""
        prefix = {str(out) + "/"!r}
        with tf.device("/device:CPU:0"):
            v = tf.Variable(tf.zeros([512, 512]), name="weights")
        stop = threading.Event()

        def assign():
            i = 0
            while not stop.is_set():
                i += 1
                v.assign(tf.fill([512, 512], float(i)))

        writer = threading.Thread(target=assign)
        writer.start()
        try:
            for k in range(20):
                dump([v.handle], ["step%d/{{}}/value/{{}}" % k], prefix,
                     var_name_placeholder="{{}}")
        finally:
            stop.set()
            writer.join(timeout=120)
        print(json.dumps({{"files": sorted(os.listdir(prefix))}}))
        """)
    assert len(got["files"]) == 40, got["files"][:4]
    for k in range(20):
        # The first placeholder takes the name of the variable's handle (made unique by
        # TensorFlow for an eager variable); the second stays.
        matches = list(out.glob(f"step{k}_*_value_{{}}_metadata.gz"))
        assert len(matches) == 1, got["files"][:4]
        meta_file = matches[0]
        meta = _unzip(meta_file).decode()
        assert re.fullmatch(rf"step{k}/[^/;{{}}]+/value/\{{\}};float;\[512,512\];MyOp\n",
                            meta), meta
        data = np.frombuffer(_unzip(str(meta_file).replace("_metadata.gz", "_data.gz")),
                             np.float32)
        assert data.size == 512 * 512 and (data == data[0]).all(), k


def test_a_writer_dying_in_a_dump_leaves_no_part_of_it_and_the_name_free(tmp_path):
    # The first process dies in the middle of the data file of a 1 MiB random tensor. What it
    # leaves at the dump's names must not pass for a dump, nor keep the next process from
    # writing its own there.
    from conftest import run_dying_in_a_write

    out = tmp_path / "dumps"
    out.mkdir()
    run_dying_in_a_write(_PRELUDE + textwrap.dedent(f"""
        x = np.random.default_rng(0).random(1 << 18, dtype=np.float32)
        dump([tf.constant(x)], ["big"], {str(out) + "/"!r})
        """), [_plugin()], None, tmp_path, out)
    for path in out.glob("big_*.gz"):
        _unzip(path)  # a part of a gzip stream fails here

    got, log = _run(tmp_path, f"""
        dump([tf.constant([4.0, -1.5])], ["big"], {str(out) + "/"!r})
        print(json.dumps({{"ok": True}}))
        """)
    assert "File already exist" not in log, log[-3000:]
    assert _unzip(out / "big_data.gz") == np.array([4.0, -1.5], np.float32).tobytes()
    assert _unzip(out / "big_metadata.gz") == b"big;float;[2];MyOp\n"
