"""Every kernel family that admits a dynamic shape keeps its work on the device in a tf.function
whose input_signature holds a None dimension, called with several sizes (1 among them, a size
repeated, and 0 where the family takes empty tensors and the CPU computes them): elementwise,
reductions, matrix products, convolution and pooling, norms, slicing, gather and scatter, image
resizing and crops, non-max suppression, recurrent block cells, tensor lists, sparse segments,
where and unique. Gradients are part of the function wherever the op has one.

Each clustering setting runs every row in one child process with soft placement off and the CPU
runtime fallback off (a failed launch or a cluster handed to the CPU raises instead of being
rescued). Each call must equal TensorFlow's CPU kernels, output by output, with its outputs on
KVU; no work item may fail, nothing the calls log may tell of a delegation or a failed launch,
the stand-in's trace must show the row's kernels, and no node of the function may be placed on
the host but those a row declares (ops without a KVU kernel). With auto-clustering on, a call
with elements is one launch, or the number of clusters a row declares and says why; without it
every device op launches its own recipe, the same at every size (at size 1 an op may forward its
input without a node). A while loop launches its body's recipes once per iteration, so its
launches grow with the row count. A call without elements launches no more than the others, and at least
once when a result has elements.
"""
import json
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, one_worker_each, run_python, runtime_path
from fused_graph_checks import CLUSTERING

_BODY = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, os, re, sys, tempfile
    import numpy as np
    import tensorflow as tf
    from tensorflow.python.eager import context
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    raw = tf.raw_ops
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    F32 = tf.float32
    NODE_RUN = re.compile(r" api node (\S+) '([^']*)' of recipe ")
    TRANSFER_OPS = {"_Arg", "_Retval", "_Send", "_Recv", "_HostSend", "_HostRecv", "NoOp"}
    TELLS = ("Delegating cluster to CPU", "Computation on KVU failed", "[kvusim] W",
             "Inference fallback", "falling back to CPU", "Falling back to CPU")


    def spec(*shape, dtype=F32):
        return tf.TensorSpec(shape, dtype)


    def uniform(rng, shape, lo=-1.5, hi=1.5):
        return rng.uniform(lo, hi, shape).astype(np.float32)


    def taped(forward, *watch_positions):
        """forward's outputs, then the gradients of a weighted loss over them with respect to
        its arguments at `watch_positions` (every argument when none is named)."""
        def f(*args):
            args = list(args)
            with tf.GradientTape() as tape:
                watched = [args[i] for i in (watch_positions or range(len(args)))]
                tape.watch(watched)
                outs = tf.nest.flatten(forward(*args))
                loss = tf.add_n([tf.reduce_sum(tf.sin(o * (1.0 + 0.25 * k)))
                                 for k, o in enumerate(outs) if o.dtype == F32])
            grads = tape.gradient(loss, watched)
            return outs + [tf.convert_to_tensor(g) for g in grads]
        return f


    # ---- the rows ------------------------------------------------------------------------------
    C = 3  # cell size of the recurrent rows
    W_LSTM = np.random.RandomState(1).uniform(-0.6, 0.6, (4 + C, 4 * C)).astype(np.float32)
    B_LSTM = np.random.RandomState(2).uniform(-0.3, 0.3, (4 * C,)).astype(np.float32)
    W_RU = np.random.RandomState(3).uniform(-0.6, 0.6, (4 + C, 2 * C)).astype(np.float32)
    W_C = np.random.RandomState(4).uniform(-0.6, 0.6, (4 + C, C)).astype(np.float32)
    FILTER = np.random.RandomState(5).uniform(-0.5, 0.5, (3, 3, 2, 3)).astype(np.float32)
    IMAGE = np.random.RandomState(6).uniform(0, 1, (2, 5, 6, 2)).astype(np.float32)


    def elementwise(x, y):
        return (tf.tanh(x) * y + tf.exp(-x * x) - tf.sigmoid(y) / (1.0 + y * y),
                tf.maximum(x, y) - tf.nn.relu(x - 0.2), tf.where(x > y, x * 3.0, y))


    def reductions(x):
        return (tf.reduce_sum(x, 0), tf.reduce_mean(x, 1), tf.reduce_max(x, 0),
                tf.reduce_sum(x * x), tf.math.cumsum(x, axis=0))


    def argmax_and_mins(x):
        return tf.argmax(x, 0, output_type=tf.int32), tf.argmin(x, 1), tf.reduce_min(x, 1)


    def matmul(x, w):
        return tf.nn.relu(tf.matmul(x, w) + 0.5)


    def batch_matmul(x, y):
        return tf.matmul(x, y, transpose_b=True)


    def conv(x, f):
        return tf.nn.conv2d(x, f, 1, "SAME") + 0.1, tf.nn.conv2d(x, f, 2, "VALID")


    def pools(x):
        return (tf.nn.max_pool2d(x, 2, 2, "VALID"), tf.nn.avg_pool2d(x, 3, 1, "SAME"))


    def layer_norm(x):
        mean, var = tf.nn.moments(x, axes=[1], keepdims=True)
        return (x - mean) * tf.math.rsqrt(var + 1e-3) * 1.5 + 0.25


    def layer_norm_and_moments(x):
        mean, var = tf.nn.moments(x, axes=[1], keepdims=True)
        return (x - mean) * tf.math.rsqrt(var + 1e-3), mean, var


    def softmaxes(x):
        return tf.nn.softmax(x), tf.nn.log_softmax(x), tf.math.l2_normalize(x, 1)


    def batch_norm(x, scale, offset):
        return tf.compat.v1.nn.fused_batch_norm(x, scale, offset, epsilon=1e-3,
                                                is_training=True)


    def slicing(x):
        n = tf.shape(x)[0]
        return (x[:, 1:3] * 2.0, tf.slice(x, [0, 1], [n, 2]), tf.reverse(x, [0]),
                tf.concat([x, x[:, :1] * 3.0], 1), tf.transpose(x), tf.tile(x, [2, 1]),
                tf.pad(x, [[1, 0], [0, 2]]), x[::-1, ::2])


    def gather(params, idx):
        rows = tf.reverse(tf.range(tf.shape(params)[0]), [0])
        return tf.gather(params, rows) * 2.0, tf.gather(params, [1, 2, 1], axis=1), tf.gather_nd(
            params, tf.stack([rows, tf.math.floormod(idx, 3)], 1))


    def gather_fixed_params(idx, params):
        return tf.gather(params, tf.math.floormod(idx, 6)) * params[0]


    def scatter(x, idx):
        updates = x * 2.0 + 1.0
        rows = tf.reverse(tf.range(tf.shape(x)[0]), [0])
        return (tf.tensor_scatter_nd_add(x, tf.reshape(rows, [-1, 1]), updates),
                tf.scatter_nd(tf.reshape(tf.math.floormod(idx, 4), [-1, 1]), updates, [4, 3]))


    def conv_pool_spatial(x, f):
        y = tf.nn.relu(tf.nn.conv2d(x, f, 1, "SAME"))
        return tf.nn.max_pool2d(y, 2, 2, "SAME"), tf.nn.avg_pool2d(y, 3, 2, "SAME")


    def strided_spatial(x, f):
        # SAME pads of a stride of 2 and 3 follow the parity of the rows and columns.
        return (tf.nn.conv2d(x, f, 2, "SAME"), tf.nn.max_pool2d(x, 3, 3, "SAME"),
                tf.nn.depthwise_conv2d(x, tf.ones([3, 3, 2, 1]) * 0.25, [1, 2, 2, 1], "SAME"))


    def matmul_over_inner(x, w):
        return tf.matmul(x, w), tf.nn.softmax(x), tf.reduce_mean(x, 1, keepdims=True)


    def resize_spatial(x):
        return tf.image.resize(x, [5, 4], "bilinear"), tf.image.resize(x, [3, 6], "nearest")


    def losses(logits, labels):
        b = tf.constant([0.1, -0.2, 0.3, 0.0, 0.5])
        z = tf.nn.bias_add(logits, b)
        return (tf.nn.sparse_softmax_cross_entropy_with_logits(labels, z),
                tf.nn.softmax_cross_entropy_with_logits(tf.one_hot(labels, 5), z * 2.0),
                tf.nn.l2_loss(z))


    def scans_and_sorts(x):
        return (tf.math.cumsum(x, 0, exclusive=True, reverse=True),
                tf.pad(x, [[0, 0], [2, 1]], "REFLECT"),
                tf.einsum("ij,jk->ik", x, tf.ones([3, 2])), tf.math.top_k(x, 2)[0],
                tf.sort(x, 1, "DESCENDING"))


    def resize_kinds(x):
        # Bicubic with its gradient; area resizing has none.
        bicubic = taped(lambda x: tf.image.resize(x, [6, 3], "bicubic"))(x)
        return bicubic + [tf.image.resize(x, [2, 3], "area")]


    def nms_padded(b, s):
        return raw.NonMaxSuppressionV4(boxes=b, scores=s, max_output_size=6, iou_threshold=0.5,
                                       score_threshold=0.1, pad_to_max_output_size=True)


    def resize(x):
        return (tf.image.resize(x, [7, 5], "bilinear"), tf.image.resize(x, [3, 9], "nearest"))


    def crop_and_resize(image, boxes):
        n = tf.shape(boxes)[0]
        return tf.image.crop_and_resize(image, boxes, tf.math.floormod(tf.range(n), 2), [3, 4])


    def nms(b, s):
        return tf.image.non_max_suppression(b, s, 6, 0.5) * 2 + 1


    def nms_v5(b, s):
        return raw.NonMaxSuppressionV5(boxes=b, scores=s, max_output_size=6, iou_threshold=0.5,
                                       score_threshold=0.1, soft_nms_sigma=0.0)


    def lstm_cell(x, cs, h, w):
        # The cell and, as TensorFlow registers no gradient for it, its gradient op.
        args = dict(x=x, cs_prev=cs, h_prev=h, w=w, wci=tf.fill([C], 0.2), wcf=tf.fill([C], -0.1),
                    wco=tf.fill([C], 0.3), b=tf.constant(B_LSTM), use_peephole=True)
        i, cs_, f, o, ci, co, h_ = raw.LSTMBlockCell(**args, forget_bias=1.0, cell_clip=3.0)
        grads = raw.LSTMBlockCellGrad(**args, i=i, cs=cs_, f=f, o=o, ci=ci, co=co,
                                      cs_grad=tf.cos(cs_), h_grad=tf.sin(h_))
        return [cs_, h_, i, f, o, ci, co] + list(grads)


    def block_lstm(x, cs, h, w):
        out = raw.BlockLSTMV2(seq_len_max=tf.constant(3, tf.int64), x=x, cs_prev=cs, h_prev=h,
                              w=w, wci=tf.zeros([C]), wcf=tf.zeros([C]), wco=tf.zeros([C]),
                              b=tf.constant(B_LSTM), cell_clip=0.0, use_peephole=False)
        return out[1], out[6]


    def block_lstm_over_time(x, cs, h, w):
        # The time axis follows the call, and so does seq_len_max.
        out = raw.BlockLSTM(seq_len_max=tf.cast(tf.shape(x)[0], tf.int64), x=x, cs_prev=cs,
                            h_prev=h, w=w, wci=tf.zeros([C]), wcf=tf.zeros([C]),
                            wco=tf.zeros([C]), b=tf.constant(B_LSTM), forget_bias=1.0,
                            cell_clip=3.0, use_peephole=False)
        return out[1], out[6]


    def loop_over_rows(x):
        # A while loop over a TensorArray whose length follows the call.
        n = tf.shape(x)[0]
        ta = tf.TensorArray(F32, size=n, element_shape=[3]).unstack(x)
        out = tf.TensorArray(F32, size=n, element_shape=[3])
        def body(i, acc, out):
            row = ta.read(i)
            acc = acc * 0.5 + tf.tanh(row)
            return i + 1, acc, out.write(i, acc)
        _, acc, out = tf.while_loop(lambda i, *_: i < n, body, [0, tf.zeros([3]), out])
        return acc, out.stack()


    def gru_cell(x, h, w_ru):
        args = dict(x=x, h_prev=h, w_ru=w_ru, w_c=tf.constant(W_C), b_ru=tf.fill([2 * C], 0.1),
                    b_c=tf.fill([C], -0.1))
        r, u, c, h_ = raw.GRUBlockCell(**args)
        return [r, u, c, h_] + list(raw.GRUBlockCellGrad(**args, r=r, u=u, c=c, d_h=tf.sin(h_)))


    def tensor_list(x):
        n = tf.shape(x)[0]
        listed = raw.TensorListFromTensor(tensor=x * 2.0, element_shape=[3])
        stacked = raw.TensorListStack(input_handle=listed, element_shape=[3],
                                      element_dtype=F32)
        reversed_ = raw.TensorListGather(input_handle=listed, indices=tf.range(n - 1, -1, -1),
                                         element_shape=[3], element_dtype=F32)
        return stacked + 1.0, reversed_, raw.TensorListLength(input_handle=listed)


    def tensor_array(x):
        n = tf.shape(x)[0]
        ta = tf.TensorArray(F32, size=n, element_shape=[3]).unstack(x)
        return ta.stack() * 3.0, ta.gather(tf.range(n - 1, -1, -1))


    def segments(data, ids):
        return (tf.math.unsorted_segment_sum(data, tf.math.floormod(ids, 4), 4),
                tf.math.unsorted_segment_sum(data * data, tf.math.floormod(ids, 3), 3))


    def sparse_segments(data, ids):
        n = tf.shape(ids)[0]
        idx = tf.math.floormod(ids, tf.shape(data)[0])
        segs = tf.sort(tf.math.floormod(ids * 7, 3))
        return (tf.sparse.segment_sum(data, idx, segs, num_segments=3),
                tf.sparse.segment_mean(data, idx, segs, num_segments=3),
                tf.sparse.segment_sqrt_n(data, idx, segs, num_segments=3))


    def sparse_segments_of_none_data(data, ids):
        # Data rows, indices and segment ids all follow the call.
        idx = tf.reverse(tf.range(tf.shape(data)[0]), [0])
        segs = tf.sort(tf.math.floormod(ids, 3))
        return (tf.sparse.segment_sum(data, idx, segs, num_segments=3),
                tf.sparse.segment_mean(data, idx, segs, num_segments=3))


    def gather_along_columns(x):
        return tf.gather(x, [2, 0, 0], axis=1) * 1.5, tf.gather(x, [[1], [0]], axis=1, batch_dims=0)


    def where_unique(x, k):
        values, idx, counts = tf.unique_with_counts(k)
        return tf.where(x > 0.0), values * 2, idx, counts, tf.unique(k)[0]


    def where_gather(x):
        return tf.gather_nd(x, tf.where(x > 0.0)) * 2.0


    def args_xy(n, rng):
        return [uniform(rng, (n, 4)), uniform(rng, (n, 4))]


    def args_x(*shape):
        return lambda n, rng: [uniform(rng, (n,) + shape)]


    def nms_args(n, rng):
        centers = rng.uniform(0.0, 1.0, (n, 2))
        half = rng.uniform(0.05, 0.3, (n, 2))
        boxes = np.concatenate([centers - half, centers + half], -1).astype(np.float32)
        return [boxes, ((rng.permutation(n) + 1) / (n + 1)).astype(np.float32)]


    def boxes_args(n, rng):
        lo = rng.uniform(0.0, 0.5, (n, 2))
        return [IMAGE, np.concatenate([lo, lo + rng.uniform(0.2, 0.5, (n, 2))], 1)
                .astype(np.float32)]


    def ids_args(n, rng):
        return [uniform(rng, (6, 3)), rng.integers(0, 50, n).astype(np.int32)]


    def data_ids_args(n, rng):
        return [uniform(rng, (n, 3)), rng.integers(0, 50, n).astype(np.int32)]


    def cell_args(n, rng):
        return [uniform(rng, (n, 4)), uniform(rng, (n, C)), uniform(rng, (n, C)), W_LSTM]


    def block_args(n, rng):
        return [uniform(rng, (3, n, 4)), uniform(rng, (n, C)), uniform(rng, (n, C)), W_LSTM]


    I32 = tf.int32
    SIZES = [5, 1, 8, 5, 0]
    NONEMPTY = [5, 1, 8, 5]
    # name: (function, input signature, inputs of a size, sizes)
    ROWS = {
        "elementwise": (taped(elementwise), [spec(None, 4), spec(None, 4)], args_xy, SIZES),
        "reductions": (taped(reductions), [spec(None, 4)], args_x(4), SIZES),
        "argmax_argmin_min": (argmax_and_mins, [spec(None, 4)], args_x(4), NONEMPTY),
        "matmul": (taped(matmul), [spec(None, 3), spec(3, 4)],
                   lambda n, rng: [uniform(rng, (n, 3)), uniform(rng, (3, 4))], SIZES),
        "batch_matmul": (taped(batch_matmul), [spec(None, 2, 3), spec(None, 4, 3)],
                         lambda n, rng: [uniform(rng, (n, 2, 3)), uniform(rng, (n, 4, 3))],
                         SIZES),
        "conv2d": (taped(conv), [spec(None, 6, 6, 2), spec(3, 3, 2, 3)],
                   lambda n, rng: [uniform(rng, (n, 6, 6, 2)), FILTER], SIZES),
        # Height and width follow the call.
        "conv_pool_over_none_spatial": (taped(conv_pool_spatial),
                                        [spec(2, None, None, 2), spec(3, 3, 2, 3)],
                                        lambda n, rng: [uniform(rng, (2, n, n + 1, 2)), FILTER],
                                        SIZES),
        "strided_over_none_spatial": (taped(strided_spatial),
                                      [spec(2, None, None, 2), spec(3, 3, 2, 3)],
                                      lambda n, rng: [uniform(rng, (2, n, n + 2, 2)), FILTER],
                                      SIZES),
        # The contracted dimension follows the call.
        "matmul_over_none_inner": (taped(matmul_over_inner), [spec(4, None), spec(None, 3)],
                                   lambda n, rng: [uniform(rng, (4, n)), uniform(rng, (n, 3))],
                                   NONEMPTY),
        "resize_over_none_spatial": (taped(resize_spatial), [spec(2, None, None, 2)],
                                     lambda n, rng: [uniform(rng, (2, n, n + 1, 2))], NONEMPTY),
        "pooling": (taped(pools), [spec(None, 6, 6, 2)], args_x(6, 6, 2), SIZES),
        "layer_norm": (taped(layer_norm), [spec(None, 6)], args_x(6), SIZES),
        # Moments over the None axis: over no element the mean and variance are NaN.
        "layer_norm_over_none_axis": (taped(layer_norm_and_moments), [spec(4, None)],
                                      lambda n, rng: [uniform(rng, (4, n))], SIZES),
        "softmax_l2": (taped(softmaxes), [spec(None, 5)], args_x(5), SIZES),
        "fused_batch_norm": (taped(batch_norm), [spec(None, 3, 3, 2), spec(2), spec(2)],
                             lambda n, rng: [uniform(rng, (n, 3, 3, 2)), uniform(rng, (2,)),
                                             uniform(rng, (2,))], SIZES),
        "losses": (taped(losses, 0), [spec(None, 5), spec(None, dtype=I32)],
                   lambda n, rng: [uniform(rng, (n, 5)), rng.integers(0, 5, n).astype(np.int32)],
                   SIZES),
        # (MirrorPad refuses a dimension of 0, even padded by 0.)
        "scans_and_sorts": (taped(scans_and_sorts), [spec(None, 3)], args_x(3), NONEMPTY),
        "slicing": (taped(slicing), [spec(None, 4)], args_x(4), SIZES),
        "gather": (taped(gather, 0), [spec(None, 3), spec(None, dtype=I32)],
                   lambda n, rng: [uniform(rng, (n, 3)), rng.integers(0, 50, n).astype(np.int32)],
                   SIZES),
        "gather_of_none_indices": (taped(gather_fixed_params, 1),
                                   [spec(None, dtype=I32), spec(6, 3)],
                                   lambda n, rng: ids_args(n, rng)[::-1], [5, 1, 8, 5, 0]),
        "scatter": (taped(scatter, 0), [spec(None, 3), spec(None, dtype=I32)], data_ids_args,
                    SIZES),
        "resize": (taped(resize), [spec(None, 4, 4, 2)], args_x(4, 4, 2), SIZES),
        "resize_bicubic_area": (resize_kinds, [spec(None, 4, 5, 2)], args_x(4, 5, 2), SIZES),
        "crop_and_resize": (taped(crop_and_resize), [spec(2, 5, 6, 2), spec(None, 4)],
                            boxes_args, SIZES),
        "nms_v3": (nms, [spec(None, 4), spec(None)], nms_args, SIZES),
        "nms_v4_padded": (nms_padded, [spec(None, 4), spec(None)], nms_args, SIZES),
        "nms_v5": (nms_v5, [spec(None, 4), spec(None)], nms_args, SIZES),
        "lstm_block_cell": (lstm_cell, [spec(None, 4), spec(None, C), spec(None, C),
                                               spec(4 + C, 4 * C)], cell_args, SIZES),
        "block_lstm_v2": (taped(block_lstm), [spec(3, None, 4), spec(None, C), spec(None, C),
                                              spec(4 + C, 4 * C)], block_args, SIZES),
        "block_lstm_over_none_time": (taped(block_lstm_over_time),
                                      [spec(None, 2, 4), spec(2, C), spec(2, C),
                                       spec(4 + C, 4 * C)],
                                      lambda n, rng: [uniform(rng, (n, 2, 4)), uniform(rng, (2, C)),
                                                      uniform(rng, (2, C)), W_LSTM], NONEMPTY),
        "while_loop_over_rows": (taped(loop_over_rows), [spec(None, 3)], args_x(3), SIZES),
        "gru_block_cell": (gru_cell, [spec(None, 4), spec(None, C), spec(4 + C, 2 * C)],
                           lambda n, rng: [uniform(rng, (n, 4)), uniform(rng, (n, C)), W_RU],
                           SIZES),
        "tensor_list": (taped(tensor_list), [spec(None, 3)], args_x(3), SIZES),
        "tensor_array": (taped(tensor_array), [spec(None, 3)], args_x(3), SIZES),
        "segments": (taped(segments, 0), [spec(None, 3), spec(None, dtype=I32)], data_ids_args,
                     SIZES),
        "sparse_segments": (taped(sparse_segments, 0), [spec(6, 3), spec(None, dtype=I32)],
                            ids_args, SIZES),
        "sparse_segments_of_none_data": (taped(sparse_segments_of_none_data, 0),
                                         [spec(None, 3), spec(None, dtype=I32)], data_ids_args,
                                         SIZES),
        "gather_along_columns": (taped(gather_along_columns), [spec(None, 3)], args_x(3), SIZES),
        "where_unique": (where_unique, [spec(None, 3), spec(None, dtype=I32)],
                         lambda n, rng: [uniform(rng, (n, 3)),
                                         rng.integers(0, 4, n).astype(np.int32)], SIZES),
        "where_gather": (taped(where_gather), [spec(None, 3)], args_x(3), SIZES),
    }


    # Outputs that TensorFlow's CPU kernels leave unwritten when the call has no element (their
    # values change from call to call): all zeros, as nothing is summed into them.
    ZEROS_WHEN_EMPTY = {
        "block_lstm_v2": [5],  # BlockLSTMGradV2's weight gradient over no batch row
        "sparse_segments": [3],  # SparseSegmentSumGrad with no index
        # Conv2DBackpropFilter over an image of height 0
        "conv_pool_over_none_spatial": [3],
        "strided_over_none_spatial": [4],
    }


    def compare(got, want):
        """What differs between a KVU output and the CPU's, or None: integers exactly, floats
        within 2e-5 of the CPU's value relative to the output's largest magnitude (sums of some
        products in another order), NaN where the CPU has NaN."""
        if got.dtype != want.dtype or got.shape != want.shape:
            return f"{got.dtype}{list(got.shape)} vs CPU {want.dtype}{list(want.shape)}"
        if not np.issubdtype(want.dtype, np.floating):
            return None if np.array_equal(got, want) else f"{got.ravel()[:8]} vs {want.ravel()[:8]}"
        finite = np.abs(want[np.isfinite(want)])
        scale = float(np.max(finite, initial=0.0))
        bad = ~np.isclose(got, want, rtol=2e-5, atol=2e-5 * max(scale, 1e-3), equal_nan=True)
        if bad.any():
            return f"{got[bad][:6].tolist()} vs CPU {want[bad][:6].tolist()}"
        return None


    trace_path = os.environ["KVUSIM_TRACE"]
    saved_stderr = os.dup(2)
    results = {}
    for name, (fn, signature, make, sizes) in ROWS.items():
        rng = np.random.default_rng(sum(map(ord, name)))
        f = tf.function(fn, input_signature=signature)
        log = tempfile.TemporaryFile()
        os.dup2(log.fileno(), 2)  # what this row's calls log, read back below
        calls, host_ops = [], None
        start = os.path.getsize(trace_path) if os.path.exists(trace_path) else 0
        try:
            for n in sizes:
                args = make(n, rng)
                call = {"n": n}
                calls.append(call)
                if len(calls) == 1:
                    context.context().enable_run_metadata()
                    context.context().export_run_metadata()  # drops what earlier calls left
                before = device_counters(sys.argv[2])
                try:
                    with tf.device(KVU):
                        got = f(*[tf.constant(a) for a in args])
                        got = [(g.device, g.numpy()) for g in tf.nest.flatten(got)]
                except Exception as e:  # noqa: BLE001 (the row reports it and fails)
                    call["error"] = type(e).__name__ + ": " + str(e)[:1500]
                    continue
                finally:
                    if len(calls) == 1:
                        metadata = context.context().export_run_metadata()
                        context.context().disable_run_metadata()
                        # Nodes of the function the placer put on the host (ops with no KVU
                        # kernel are placed there even with soft placement off).
                        host_ops = sorted({node.op for fg in metadata.function_graphs
                                           for g in fg.partition_graphs for node in g.node
                                           if node.device.endswith("CPU:0")
                                           and node.op not in TRANSFER_OPS})
                after = device_counters(sys.argv[2])
                call["launches"] = after.launches - before.launches
                call["failed_items"] = after.failed_items - before.failed_items
                try:
                    with tf.device(CPU):
                        want = [w.numpy() for w in
                                tf.nest.flatten(f(*[tf.constant(a) for a in args]))]
                except Exception as e:  # noqa: BLE001 (a row the CPU refuses is wrong)
                    call["error"] = "on the CPU: " + type(e).__name__ + ": " + str(e)[:1500]
                    continue
                if n == 0:
                    for j in ZEROS_WHEN_EMPTY.get(name, []):
                        want[j] = np.zeros_like(want[j])
                call["devices"] = sorted({d for d, _ in got})
                call["elements"] = sum(w.size for w in want)
                call["problems"] = [f"output {j}: {p}" for j, ((_, g), w) in
                                    enumerate(zip(got, want)) for p in [compare(g, w)] if p]
                if len(got) != len(want):
                    call["problems"].append(f"{len(got)} outputs vs CPU {len(want)}")
        finally:
            sys.stderr.flush()
            os.dup2(saved_stderr, 2)
        log.seek(0)
        text = log.read().decode(errors="replace")
        with open(trace_path, "rb") as trace:
            trace.seek(start)
            ran = trace.read().decode(errors="replace")
        results[name] = {"calls": calls, "host_ops": host_ops,
                         "tells": [line[:400] for line in text.splitlines()
                                   if any(t in line for t in TELLS)][:5],
                         "kinds": sorted({m.group(1) for m in NODE_RUN.finditer(ran)})}
    print(json.dumps(results))
    '''
)

# The stand-in's kernels each row must show in its trace (a guid or its stem before the type).
_RUNS = {
    "elementwise": ["exp_fwd", "max_fwd", "greater_fwd"],
    "reductions": ["reduce_sum_fwd", "cumsum_fwd"],
    "argmax_argmin_min": ["argmax_fwd", "argmin_fwd", "reduce_min_fwd"],
    "matmul": ["gemm", "relu_bwd"],
    "batch_matmul": ["batch_gemm"],
    "conv2d": ["spatial_convolution", "dedx", "dedw"],
    "conv_pool_over_none_spatial": ["spatial_convolution", "dedx", "dedw", "maxpool_2d_bwd",
                                    "avg_pool_2d_bwd"],
    "pooling": ["maxpool_2d_fwd", "maxpool_2d_bwd", "avg_pool_2d_fwd", "avg_pool_2d_bwd"],
    "layer_norm": ["norm_moments_fwd"],
    "layer_norm_over_none_axis": ["norm_moments_fwd"],
    "softmax_l2": ["logsoftmax_fwd", "logsoftmax_bwd"],
    "losses": ["softmax_xent_fwd", "sparse_softmax_xent_fwd"],
    "scans_and_sorts": ["cumsum_fwd", "topk"],
    "fused_batch_norm": ["batch_norm_fwd", "batch_norm_bwd"],
    "slicing": ["slice", "reverse", "pad_fwd", "concat", "strided_slice_grad"],
    "gather": ["gather_fwd", "gather_nd_fwd", "scatter_nd_fwd"],
    "gather_of_none_indices": ["gather_fwd", "unsorted_segment_sum_fwd"],
    "scatter": ["scatter_nd_fwd", "gather_nd_fwd"],
    "resize": ["resize_fwd", "resize_bwd"],
    "resize_over_none_spatial": ["resize_fwd", "resize_bwd"],
    "resize_bicubic_area": ["resize_tf_fwd", "resize_tf_bwd", "resize_fwd"],
    "nms_v4_padded": ["nms_tf_fwd", "topk"],
    "strided_over_none_spatial": ["spatial_convolution", "dedx", "dedw", "maxpool_2d_bwd"],
    "matmul_over_none_inner": ["gemm"],
    "crop_and_resize": ["crop_and_resize_fwd", "crop_and_resize_bwd"],
    "nms_v3": ["nms_tf_fwd", "topk"],
    "nms_v5": ["nms_tf_fwd", "topk"],
    "lstm_block_cell": ["batch_gemm", "sigmoid_fwd"],
    "block_lstm_v2": ["batch_gemm", "sigmoid_fwd"],
    "block_lstm_over_none_time": ["batch_gemm", "sigmoid_fwd"],
    "while_loop_over_rows": ["tanh_fwd"],
    "gru_block_cell": ["batch_gemm", "sigmoid"],
    "segments": ["unsorted_segment_sum_fwd", "gather_fwd"],
    "sparse_segments": ["sparse_segment_sum_fwd", "sparse_segment_sum_bwd"],
    "sparse_segments_of_none_data": ["sparse_segment_sum_fwd", "sparse_segment_sum_bwd"],
    "gather_along_columns": ["gather_fwd"],
    "where_unique": ["tf_where_stage1_fwd", "unique_fwd"],
    "where_gather": ["tf_where_stage1_fwd", "gather_nd_fwd", "scatter_nd_fwd"],
}

# With auto-clustering on, the launches of a call with elements where a row's work is more than
# one cluster. Shape code on the call's dimensions (a Shape's slices, products, packs and sums)
# that only gives the dimensions of tensors the cluster makes (a reshape target, a slice size, a
# range limit) is evaluated on the host with that cluster. Any other host-memory value a cluster
# reads is computed first and handed to the host, and the cluster reading it is cut off: a
# gradient's reduction axes from BroadcastGradientArgs, a slice begin, a size worked out by a
# difference or a quotient of sizes, an output length that follows the data. Over a None
# dimension grappler cannot fold those shape computations away, so a gradient over a broadcast or
# a sliced dimension takes more cuts than the same function of static shapes.
_CLUSTERS = {
    # Gradients of the broadcasting products and of the select: each reduction over the axes
    # BroadcastGradientArgs computes from the call's shapes starts a cluster (static shapes: 1).
    "elementwise": 6,
    # Clusters grow along edges: argmax over axis 0 shares none with the ops over axis 1, the
    # area resize none with the bicubic one and its gradient (static shapes: the same).
    "argmax_argmin_min": 2,
    "resize_bicubic_area": 2,
    # BatchMatMulV2's gradient sums over the broadcast batch axes that BroadcastGradientArgs
    # computes (static shapes: 1).
    "batch_matmul": 2,
    # The mean's gradient divides by the element count of the None axis, a size computed from
    # the call's shape (static shapes: 1).
    "layer_norm_over_none_axis": 2,
    # The slice begins and the strided-slice gradient's bounds follow tf.shape (static: 1).
    "slicing": 3,
    "gather_of_none_indices": 3,
    # The nearest-neighbour gradient reads the input's rows and columns as a host input
    # computed from the call's shape.
    "resize_over_none_spatial": 2,
    # The crop gradient reads image_size as a host input; over None boxes the box count, too.
    "crop_and_resize": 3,
    # V3's selection length follows the data and reaches the host before the arithmetic on it.
    "nms_v3": 2,
    # List lengths and element counts are host values read by the ops after them.
    "tensor_list": 5,
    "tensor_array": 3,
    # The gradient's mask is made on the host (see _HOST_OPS) from the call's shape, between
    # the device work before and after it.
    "segments": 2,
    # The sparse gradients take output_dim0 and the segment count as host inputs computed from
    # the call's shapes (static shapes: 3).
    "sparse_segments": 5,
    "sparse_segments_of_none_data": 5,
    # tf.sort is a TopK whose k is the row length, read from the call's shape, and TopK's
    # gradient does its int64 index arithmetic on the host (see _HOST_OPS): each host value cuts
    # the device work.
    "scans_and_sorts": 9,
    # seq_len_max is the call's time length, read in host memory.
    "block_lstm_over_none_time": 2,
    # Where's and Unique's output lengths follow the data.
    "where_unique": 4,
    "where_gather": 2,
}

# Nodes of a row's function that TensorFlow's placer puts on the host although the call runs on
# KVU with soft placement off: ops (or types) without a KVU kernel, with the host constants only
# they read. Every other node of every row must be on the device.
_LIST_OPS_ON_HOST = ["AddN", "Const", "TensorListGather", "TensorListScatterIntoExistingList"]
_HOST_OPS = {
    # The list ops other than Stack, FromTensor, Split, GetItem and PopBack run TensorFlow's host
    # code; the gradient's AddN sums list handles (variants).
    "tensor_list": _LIST_OPS_ON_HOST,
    "tensor_array": _LIST_OPS_ON_HOST,
    # The segment-sum gradient's ones_like of a bool mask: Fill has no bool KVU kernel.
    "segments": ["Const", "Fill"],
    # TopK's gradient computes flat int64 indices with Range and Pack, which have no int64 KVU
    # kernels.
    "scans_and_sorts": ["Const", "Pack", "Range"],
    # The loop's frame and control ops run on the host, and beside its Merge the list kernels
    # that the loop calls every iteration (on the device, the list would cross there and back
    # every iteration); AddN and ZerosLike there sum and zero the gradient's list handles
    # (variants). The gradient of the list read (a reserve sized by recorded values, set at a
    # recorded index) runs there too: only the host reads what sizes and indexes it.
    "while_loop_over_rows": ["AddN", "Const", "Enter", "Exit", "Identity", "Merge",
                             "NextIteration", "Switch", "TensorListElementShape",
                             "TensorListGetItem", "TensorListLength", "TensorListPopBack",
                             "TensorListPushBack", "TensorListReserve", "TensorListSetItem",
                             "ZerosLike"],
}

# Rows whose device work runs once per loop iteration, so that a call launches more recipes the
# more rows it has.
_PER_ITERATION = {"while_loop_over_rows"}

_ROWS = ["elementwise", "reductions", "argmax_argmin_min", "matmul", "batch_matmul", "conv2d",
         "conv_pool_over_none_spatial", "strided_over_none_spatial", "matmul_over_none_inner",
         "resize_over_none_spatial", "pooling", "layer_norm", "layer_norm_over_none_axis",
         "softmax_l2", "fused_batch_norm", "losses", "scans_and_sorts", "slicing", "gather", "gather_of_none_indices",
         "scatter", "resize", "resize_bicubic_area", "crop_and_resize", "nms_v3", "nms_v4_padded",
         "nms_v5", "lstm_block_cell",
         "block_lstm_v2", "block_lstm_over_none_time", "gru_block_cell",
         "while_loop_over_rows", "tensor_list", "tensor_array", "segments",
         "sparse_segments", "sparse_segments_of_none_data", "gather_along_columns",
         "where_unique", "where_gather"]

@pytest.fixture(scope="module", params=one_worker_each("dynamic_families", ["on", "off"]))
def sweep(request, plugin, tmp_path_factory):
    cwd = tmp_path_factory.mktemp("families")
    env = dict(CLUSTERING[0 if request.param == "on" else 1], TF_CPU_RUNTIME_FALLBACK="off",
               TF_CPP_MIN_LOG_LEVEL="0", KVUSIM_TRACE=str(cwd / "trace.txt"))
    out = run_python(_BODY, plugin, runtime_path(), env=env, cwd=cwd, timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    return request.param, json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("row", _ROWS)
def test_every_size_runs_on_the_device_and_equals_cpu(sweep, row):
    clustering, results = sweep
    result = results[row]
    calls = result["calls"]
    assert result["tells"] == [], result["tells"]
    assert result["host_ops"] == _HOST_OPS.get(row, []), result["host_ops"]
    bad = [c for c in calls if "error" in c or c["problems"] or c["failed_items"]
           or c["devices"] != ["/job:localhost/replica:0/task:0/device:KVU:0"]]
    assert not bad, [{k: c.get(k) for k in ("n", "error", "problems", "failed_items", "devices")}
                     for c in bad]
    missing = [k for k in _RUNS.get(row, []) if not any(
        kind == k or kind.startswith(k + "_") for kind in result["kinds"])]
    assert not missing, (missing, result["kinds"])
    by_size = {}
    for call in calls:
        by_size.setdefault(call["n"], set()).add(call["launches"])
    assert all(len(v) == 1 for v in by_size.values()), (clustering, calls)  # a repeat, alike
    launches = {n: v.pop() for n, v in by_size.items()}
    with_elements = [c["launches"] for c in calls if c["n"] > 0]
    if row in _PER_ITERATION:
        assert 1 <= launches[1] < launches[5] < launches[8], calls
    elif clustering == "on":
        assert set(with_elements) == {_CLUSTERS.get(row, 1)}, calls
    else:
        # Each device op launches its own recipe, the same ops at every size; at size 1 an op
        # whose input already has its output's shape may forward it without a node.
        assert min(with_elements) >= 1, calls
        assert launches[1] <= launches[5] == launches[8], calls
    for call in calls:
        if call["n"] == 0:
            # No element in: a result with elements (a sum's zeros, a weight gradient) is
            # written on the device; an empty one may need no node at all.
            assert call["launches"] <= max(with_elements), calls
            assert call["launches"] >= (1 if call["elements"] else 0), calls
