#!/usr/bin/python3
"""Writes the small ONNX models and vocab.txt files the recognizer tests need, one folder each,
under the folder given as the only argument (a temporary or build folder; nothing is committed).

  tone/         the tone alphabet model (tone_model.py), 4x subsampling (F < T)
  tone_full/    the same without subsampling (F = T)
  scripted_*/   models whose scores do not depend on the audio: a fixed [1, F, V] pattern,
                with the inputs still consumed so the runtime checks their names and types
  vocab_*/      models whose vocab.txt lists more or fewer tokens than they score
  wrong_*/      models that break the contract in one way each

Each scripted pattern is given as the best token per output frame; that token scores 0 and
every other token -5 (NaN entries where a case asks for them).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tone_model  # noqa: E402

MARK = "\u2581"


def pattern(best, v, nan_cols=()):
    s = np.full((1, len(best), v), -5.0, dtype=np.float32)
    for t, b in enumerate(best):
        s[0, t, b] = 0.0
        for c in nan_cols:
            s[0, t, c] = np.nan
    return s


def scripted(scores, in_name="audio_signal", len_name="length", out_name="logprobs",
             out_dtype=np.float32, out_shape=None, unused_initializer=False):
    """Output = scores + 0 * (mean of the features) + 0 * length, so both inputs are used.
    unused_initializer adds a constant no node reads, which the runtime warns about on loading."""
    scores = np.asarray(scores)
    inits = [numpy_helper.from_array(scores.astype(np.float32), "pattern"),
             numpy_helper.from_array(np.asarray(0.0, np.float32), "zero")]
    if unused_initializer:
        inits.append(numpy_helper.from_array(np.asarray([1.0], np.float32), "unused"))
    nodes = [
        helper.make_node("ReduceMean", [in_name], ["m"], keepdims=0),
        helper.make_node("Cast", [len_name], ["lf"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["lf"], ["ls"], keepdims=0),
        helper.make_node("Add", ["m", "ls"], ["ml"]),
        helper.make_node("Mul", ["ml", "zero"], ["z"]),
        helper.make_node("Add", ["pattern", "z"], ["out_f"]),
    ]
    out = "out_f"
    if out_shape is not None:
        inits.append(numpy_helper.from_array(np.asarray(out_shape, np.int64), "shape"))
        nodes.append(helper.make_node("Reshape", [out, "shape"], ["out_r"]))
        out = "out_r"
    elem = TensorProto.FLOAT
    if out_dtype != np.float32:
        elem = onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(out_dtype)]
        nodes.append(helper.make_node("Cast", [out], ["out_c"], to=elem))
        out = "out_c"
    nodes.append(helper.make_node("Identity", [out], [out_name]))
    graph = helper.make_graph(
        nodes, "scripted",
        [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, [1, 80, "T"]),
         helper.make_tensor_value_info(len_name, TensorProto.INT64, [1])],
        [helper.make_tensor_value_info(out_name, elem, [f"d{i}" for i in range(len(out_shape or scores.shape))])],
        initializer=inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="vy-tests")
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def save(root, name, model, vocab):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    onnx.save(model, os.path.join(d, "model.onnx"))
    if vocab is not None:
        tone_model.write_vocab(os.path.join(d, "vocab.txt"), vocab)


def main(root):
    tone_model.write_model(os.path.join(root, "tone"), subsample=4)
    tone_model.write_model(os.path.join(root, "tone_full"), subsample=1)

    words = ["<unk>", MARK + "hello", MARK + "world", "s", "<blk>"]  # blank last, V = 5
    v = len(words)
    # "hello world": runs collapse, blanks separate.
    save(root, "scripted_text", scripted(pattern([4, 1, 1, 4, 2, 2, 4], v)), words)
    # Every frame blank: nothing decoded.
    save(root, "scripted_all_blank", scripted(pattern([4] * 6, v)), words)
    # Every frame picks the last token: no text with the usual blank, so blank 0 is tried and
    # gives the last token's text.
    blank_first = ["<blk>", MARK + "no", MARK + "yes"]
    save(root, "scripted_blank_fallback", scripted(pattern([2, 2, 2], 3)), blank_first)
    # Only "<unk>": degenerate.
    save(root, "scripted_unk", scripted(pattern([0, 0, 4], v)), words)
    # Only punctuation.
    save(root, "scripted_punct", scripted(pattern([1, 2, 1], 3)), ["<unk>", "?!", "<blk>"])
    # NaN in every frame at token 0 and at the blank: NaN never wins.
    save(root, "scripted_nan", scripted(pattern([1, 1, 2, 2], v, nan_cols=(0, 4))), words)
    # A model the runtime warns about while loading it.
    save(root, "scripted_runtime_warning", scripted(pattern([4, 1, 1, 4, 2, 2, 4], v), unused_initializer=True), words)
    # Zero output frames.
    save(root, "scripted_no_frames", scripted(np.zeros((1, 0, v), np.float32)), words)

    # The model scores one token more than vocab.txt lists (an export that leaves its blank, the
    # model's last index, out of the list). The list's last token ("s") is the primary blank; the
    # unlisted index appends nothing but still counts as the previous token, so "hello" repeats.
    save(root, "vocab_without_blank", scripted(pattern([1, 4, 1, 3, 2, 2, 4], v)), words[:-1])
    # The same with nothing but the list's last token and the unlisted index: no text with the
    # usual blank, so blank 0 is tried and gives the text.
    save(root, "vocab_without_blank_fallback", scripted(pattern([2, 2, 3, 2], 4)), blank_first)
    # The model scores one token fewer than the list: the listed blank is never the best.
    save(root, "vocab_longer", scripted(pattern([1, 1, 2, 2, 3], v - 1)), words)

    # Contract breaches.
    good = pattern([1, 4, 2], v)
    save(root, "wrong_input_name", scripted(good, in_name="features"), words)
    save(root, "wrong_length_name", scripted(good, len_name="lengths"), words)
    save(root, "wrong_output_name", scripted(good, out_name="log_probs"), words)
    save(root, "wrong_rank_2", scripted(good, out_shape=[3, v]), words)
    save(root, "wrong_rank_4", scripted(good, out_shape=[1, 1, 3, v]), words)
    save(root, "wrong_type", scripted(good, out_dtype=np.float64), words)
    save(root, "wrong_no_tokens", scripted(np.zeros((1, 3, 0), np.float32)), words)
    save(root, "wrong_batch_0", scripted(np.zeros((0, 3, v), np.float32)), words)
    save(root, "vocab_empty", scripted(good), [])
    save(root, "vocab_missing", scripted(good), None)
    with open(os.path.join(root, "not_a_model.onnx"), "wb") as f:
        f.write(b"this is not an onnx file\n")
    open(os.path.join(root, "empty.onnx"), "wb").close()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_models.py OUT_DIR")
    sys.exit(main(sys.argv[1]))
