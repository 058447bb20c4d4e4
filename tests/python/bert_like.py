"""A small BERT-like encoder written as transformer code is: token and position embeddings
gathered from variables, attention whose reshape targets (bs, -1, heads, dim) and mask shape
[bs, 1, 1, k] are worked out with tf.shape, Keras Dense (tensordot over a 3-D input) and
LayerNormalization, a classifier on the first token. Shared by the tests and the benchmark that
call it over [None, None] int32 ids and mask.
"""
import numpy as np
import tensorflow as tf

VOCAB, DIM, HEADS, LAYERS, FFN, CLASSES, POSITIONS = 97, 32, 4, 2, 64, 2, 64


def shape_list(t):
    dynamic = tf.shape(t)
    return [dynamic[i] if s is None else s for i, s in enumerate(t.shape.as_list())]


class Block(tf.Module):
    def __init__(self, dim, heads, ffn):
        dense = tf.keras.layers.Dense
        self.heads, self.per_head = heads, dim // heads
        self.q, self.k, self.v, self.o = dense(dim), dense(dim), dense(dim), dense(dim)
        self.ln1 = tf.keras.layers.LayerNormalization(epsilon=1e-12)
        self.ln2 = tf.keras.layers.LayerNormalization(epsilon=1e-12)
        self.f1, self.f2 = dense(ffn, activation="gelu"), dense(dim)

    def __call__(self, x, mask):
        bs, _, _ = shape_list(x)
        k_length = shape_list(x)[1]

        def split(t):
            return tf.transpose(tf.reshape(t, (bs, -1, self.heads, self.per_head)),
                                perm=(0, 2, 1, 3))

        def join(t):
            return tf.reshape(tf.transpose(t, perm=(0, 2, 1, 3)),
                              (bs, -1, self.heads * self.per_head))

        q = split(self.q(x)) * self.per_head ** -0.5
        scores = tf.matmul(q, split(self.k(x)), transpose_b=True)
        m = tf.cast(tf.reshape(mask, [bs, 1, 1, k_length]), scores.dtype)
        weights = tf.nn.softmax(scores - 1e30 * (1.0 - m), axis=-1)
        x = self.ln1(self.o(join(tf.matmul(weights, split(self.v(x))))) + x)
        return self.ln2(self.f2(self.f1(x)) + x)


class Encoder(tf.Module):
    """Built under the caller's device scope by its first call."""

    def __init__(self, vocab=VOCAB, dim=DIM, heads=HEADS, layers=LAYERS, ffn=FFN,
                 classes=CLASSES, positions=POSITIONS):
        rng = np.random.RandomState(1)
        self.word = tf.Variable(rng.normal(0, 0.5, (vocab, dim)).astype(np.float32))
        self.position = tf.Variable(rng.normal(0, 0.5, (positions, dim)).astype(np.float32))
        self.blocks = [Block(dim, heads, ffn) for _ in range(layers)]
        self.ln = tf.keras.layers.LayerNormalization(epsilon=1e-12)
        self.pre = tf.keras.layers.Dense(dim, activation="relu")
        self.classifier = tf.keras.layers.Dense(classes)

    def __call__(self, ids, mask):
        positions = tf.expand_dims(tf.range(start=0, limit=shape_list(ids)[-1]), axis=0)
        x = self.ln(tf.gather(self.word, ids) + tf.gather(self.position, positions))
        for block in self.blocks:
            x = block(x, mask)
        return self.classifier(self.pre(x[:, 0]))


def padded_batches(shapes, vocab=VOCAB, seed=0):
    """(ids, mask) per (batch, length): random ids, each row padded after a random length."""
    rng = np.random.RandomState(seed)
    feeds = []
    for batch, length in shapes:
        ids = rng.randint(0, vocab, (batch, length)).astype(np.int32)
        mask = np.ones((batch, length), np.int32)
        for row in range(batch):
            mask[row, rng.randint(1, length + 1):] = 0
        feeds.append((ids, mask))
    return feeds


def built_on(device, values=None):
    """An Encoder built under `device` (through a tf.function: the fallback road exists for
    clusters only) and its variables' values; given `values`, it takes those instead, so that
    two devices compute with the same weights."""
    with tf.device(device):
        model = Encoder()
        tf.function(model)(tf.zeros([1, 2], tf.int32), tf.ones([1, 2], tf.int32))
    if values is None:
        return model, [v.numpy() for v in model.variables]
    for v, value in zip(model.variables, values):
        v.assign(value)
    return model, values
