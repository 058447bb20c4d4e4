"""A stack of transformer blocks of about 100 M parameters with random weights and a tied
embedding, trained one Adam step in one `tf.function` (GradientTape): the size of a real model's
training step, made without downloading anything. The test of whole-step workspace and
scripts/bench_workspace.py share it.

    weights = initial_weights()                    # NumPy, the same on every device
    step, variables = make_step(tf, "/device:KVU:0", weights)
    loss = step(tokens, labels)                    # tokens, labels: int32 [BATCH, SEQUENCE]

No Keras: its optimizers count steps in an int64 variable, which would put part of the step on
the CPU with soft placement off.
"""
import numpy as np

VOCAB, DIM, HEADS, BLOCKS = 30522, 768, 12, 10
BATCH, SEQUENCE = 2, 8
# Adam's epsilon: large against these gradients, so that the update follows the gradient
# linearly and rounding differences of the gradient are not magnified in the weights.
LEARNING_RATE, EPSILON = 1e-3, 1e-3


def initial_weights(seed=0):
    """The embedding, then per block the attention's four projections and the MLP's two."""
    rng = np.random.RandomState(seed)
    shapes = [(VOCAB, DIM)]
    for _ in range(BLOCKS):
        shapes += [(DIM, DIM)] * 4 + [(DIM, 4 * DIM), (4 * DIM, DIM)]
    return [(rng.standard_normal(s) * 0.02).astype(np.float32) for s in shapes]


def batch(seed=1):
    """(tokens, labels): one fixed batch."""
    rng = np.random.RandomState(seed)
    return (rng.randint(0, VOCAB, (BATCH, SEQUENCE)).astype(np.int32),
            rng.randint(0, VOCAB, (BATCH, SEQUENCE)).astype(np.int32))


def make_step(tf, device, weights):
    """(step, variables): the model's variables on `device` and its training step there."""
    with tf.device(device):
        params = [tf.Variable(w) for w in weights]
        firsts = [tf.Variable(tf.zeros_like(w)) for w in weights]
        seconds = [tf.Variable(tf.zeros_like(w)) for w in weights]

    def layer_norm(x):
        mean = tf.reduce_mean(x, -1, keepdims=True)
        variance = tf.reduce_mean(tf.square(x - mean), -1, keepdims=True)
        return (x - mean) * tf.math.rsqrt(variance + 1e-5)

    def heads(x):
        return tf.transpose(tf.reshape(x, [BATCH, SEQUENCE, HEADS, DIM // HEADS]), [0, 2, 1, 3])

    @tf.function
    def step(tokens, labels):
        with tf.GradientTape() as tape:
            embedding = params[0]
            h = tf.gather(embedding, tokens)
            for b in range(BLOCKS):
                wq, wk, wv, wo, w1, w2 = params[1 + 6 * b:7 + 6 * b]
                x = layer_norm(h)
                q, k, v = (heads(tf.einsum("bsd,de->bse", x, w)) for w in (wq, wk, wv))
                scores = tf.nn.softmax(tf.matmul(q, k, transpose_b=True) / np.sqrt(DIM // HEADS))
                attended = tf.reshape(tf.transpose(tf.matmul(scores, v), [0, 2, 1, 3]),
                                      [BATCH, SEQUENCE, DIM])
                h = h + tf.einsum("bsd,de->bse", attended, wo)
                hidden = tf.nn.gelu(tf.einsum("bsd,df->bsf", layer_norm(h), w1))
                h = h + tf.einsum("bsf,fd->bsd", hidden, w2)
            logits = tf.einsum("bsd,vd->bsv", layer_norm(h), embedding)  # tied projection
            loss = tf.reduce_mean(
                tf.nn.sparse_softmax_cross_entropy_with_logits(labels, logits))
        grads = tape.gradient(loss, params)
        for var, m, v, g in zip(params, firsts, seconds, grads):
            tf.raw_ops.ResourceApplyAdam(
                var=var.handle, m=m.handle, v=v.handle, beta1_power=tf.constant(0.9),
                beta2_power=tf.constant(0.999), lr=tf.constant(LEARNING_RATE),
                beta1=tf.constant(0.9), beta2=tf.constant(0.999), epsilon=tf.constant(EPSILON),
                grad=g)
        return loss

    def run(tokens, labels):
        with tf.device(device):
            return float(step(tf.constant(tokens), tf.constant(labels)))

    return run, params
