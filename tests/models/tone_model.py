#!/usr/bin/python3
"""The "tone alphabet" speech model for tests: a small ONNX model with the recognizer's exact
contract (inputs "audio_signal" float [1, 80, T] and "length" int64 [1], output "logprobs" float
[1, F, V]) that recognizes words spelled as a sequence of pure tones, one tone per character.

Vocabulary (vocab.txt, "token id" per line): "<unk>", the word boundary U+2581 (a space), the
letters a to z, the apostrophe, and "<blk>" last (the CTC blank).

How the audio for a word is built (synth):
  * 200 ms silence, then a 300 ms calibration chord (every character tone at once, same level
    as a single tone), then 150 ms silence;
  * per character (a space is the word boundary): a 200 ms tone at the centre frequency of its own
    mel band (bands 24, 26, ... 78 of the 80; 824 Hz to 7.5 kHz), 20 ms raised-cosine ramps, then
    100 ms silence; repeated letters are fine (the silence between them is a CTC blank);
  * 300 ms silence at the end; peak 0.9; float32 mono at 16 kHz.

Why the chord: the recognizer normalises every mel band over the utterance, which removes each
band's level, so "the loudest band" cannot be read off one frame. The chord gives every character
band its full level once; the model scales each band between its quietest and loudest frame, so a
band that only catches leakage from a neighbouring tone stays low, and frames where nearly all
bands are loud at once (the chord) score as blank. Silence scores as blank too.

Play the audio at full scale: the tones are about 0.11 in amplitude, and much quieter input meets
the noise gate and the silence trimming of the preprocessing.

Use:
  tone_model.py --write-model DIR [--subsample N] [--heavy LAYERS]
      writes DIR/model.onnx and DIR/vocab.txt. --subsample N keeps every N-th output frame
      (default 4, so F < T); --heavy adds LAYERS dense 512-wide layers whose output is scaled to
      nothing, so the model costs about what a small real encoder costs without changing results.
  tone_model.py --synth "hello world" OUT.raw
      writes the tones for the text as raw float32 little-endian mono 16 kHz samples.
From Python: import tone_model; tone_model.synth("hello world") -> numpy float32 array;
tone_model.write_model(dir).
"""
import argparse
import os
import sys

import numpy as np

SR = 16000
MARKER = "\u2581"
TOKENS = [MARKER] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["'"]
VOCAB = ["<unk>"] + TOKENS + ["<blk>"]
BANDS = [24 + 2 * i for i in range(len(TOKENS))]
ALPHABET = "abcdefghijklmnopqrstuvwxyz' "


def _mel(f):
    return 2595.0 * np.log10(1.0 + f / 700.0)


def _hz(m):
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


# Centre frequency of mel filter b is edge b + 1 of the 82 edges evenly spaced in mel.
_EDGES = _hz(np.linspace(0.0, _mel(8000.0), 82))
FREQS = [float(_EDGES[b + 1]) for b in BANDS]


def _envelope(n, ramp):
    env = np.ones(n)
    r = 0.5 - 0.5 * np.cos(np.pi * np.arange(ramp) / ramp)
    env[:ramp] = r
    env[n - ramp:] = r[::-1]
    return env


def _tone(freq, n, ramp):
    t = np.arange(n) / SR
    return _envelope(n, ramp) * np.sin(2 * np.pi * freq * t)


def token_for(ch):
    """The vocabulary entry a character is spelled with (a space is the word boundary)."""
    tok = MARKER if ch == " " else ch.lower()
    if tok not in TOKENS:
        raise ValueError(f"no tone for {ch!r}; the alphabet is {ALPHABET!r}")
    return tok


def synth(text, tone_ms=200, gap_ms=100):
    """Float32 samples (16 kHz mono, peak 0.9) that the tone model recognizes as `text`."""
    ramp = SR * 20 // 1000
    n_tone = SR * tone_ms // 1000
    parts = [np.zeros(SR // 5)]
    n_chord = SR * 3 // 10
    t = np.arange(n_chord) / SR
    k = len(FREQS)
    # Schroeder phases keep the chord's peak low, so single tones stay loud after normalisation.
    chord = sum(np.sin(2 * np.pi * f * t + np.pi * i * i / k) for i, f in enumerate(FREQS))
    parts += [_envelope(n_chord, ramp) * chord, np.zeros(SR * 150 // 1000)]
    for ch in text:
        parts += [_tone(FREQS[TOKENS.index(token_for(ch))], n_tone, ramp), np.zeros(SR * gap_ms // 1000)]
    parts.append(np.zeros(SR * 3 // 10))
    x = np.concatenate(parts)
    return (x * (0.9 / np.abs(x).max())).astype(np.float32)


def write_vocab(path, tokens):
    with open(path, "w", encoding="utf-8") as f:
        for i, tok in enumerate(tokens):
            f.write(f"{tok} {i}\n")


def build_model(subsample=4, heavy=0, seed=0):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    nodes, inits = [], []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def node(op, inputs, name, **attrs):
        nodes.append(helper.make_node(op, inputs, [name], **attrs))
        return name

    v = len(VOCAB)
    g = node("Gather", ["audio_signal", const("bands", BANDS, np.int64)], "g", axis=1)  # [1,28,T]
    lo = node("ReduceMin", [g], "lo", axes=[2], keepdims=1)
    hi = node("ReduceMax", [g], "hi", axes=[2], keepdims=1)
    span = node("Add", [node("Sub", [hi, lo], "range"), const("eps", 1e-3)], "span")
    a = node("Div", [node("Sub", [g, lo], "above"), span], "a0")  # 0 at the band's floor, 1 at its top
    a = node("Pow", [a, const("sharp", 8.0)], "a")                 # leakage levels fall towards 0
    mean = node("ReduceMean", [a], "mean", axes=[1], keepdims=1)     # [1,1,T]
    chord = node("Relu", [node("Mul", [node("Sub", [mean, const("chord_at", 0.2)], "c0"), const("c_gain", 5.0)], "c1")], "chord")
    chord = node("MaxPool", [chord], "chord_wide", kernel_shape=[17], pads=[8, 8], strides=[1])
    # Frames past "length" carry no signal: they score as blank.
    t_len = node("Gather", [node("Shape", ["audio_signal"], "shape"), const("two", 2, np.int64)], "t_len")
    frames = node("Range", [const("zero", 0, np.int64), t_len, const("one", 1, np.int64)], "frames")
    valid = node("Cast", [node("Less", [frames, "length"], "is_valid")], "valid", to=TensorProto.FLOAT)
    invalid = node("Sub", [const("f_one", 1.0), valid], "invalid")
    blank = node("Add", [node("Add", [chord, const("blank_floor", 0.3)], "b0"),
                         node("Mul", [invalid, const("b_gain", 10.0)], "b1")], "blank")
    tokens = node("Mul", [a, valid], "tokens")
    unk = node("Add", [node("Mul", [blank, const("zero_f", 0.0)], "u0"), const("unk_level", -4.0)], "unk")
    scores = node("Concat", [unk, tokens, blank], "scores", axis=1)  # [1,V,T]
    scores = node("Transpose", [scores], "scores_t", perm=[0, 2, 1])  # [1,T,V]
    if heavy > 0:
        rng = np.random.default_rng(seed)
        width = 512
        h = node("Transpose", ["audio_signal"], "feat_t", perm=[0, 2, 1])  # [1,T,80]
        fan_in = 80
        for i in range(heavy):
            w = rng.standard_normal((fan_in, width)).astype(np.float32) / np.sqrt(fan_in)
            h = node("Relu", [node("MatMul", [h, const(f"w{i}", w)], f"mm{i}")], f"h{i}")
            fan_in = width
        w = rng.standard_normal((fan_in, v)).astype(np.float32) / np.sqrt(fan_in)
        branch = node("Mul", [node("MatMul", [h, const("w_out", w)], "mm_out"), const("tiny", 1e-6)], "branch")
        scores = node("Add", [scores, branch], "scores_h")
    if subsample > 1:
        scores = node("Slice", [scores, const("s_start", [0], np.int64), const("s_end", [2**62], np.int64),
                                const("s_axis", [1], np.int64), const("s_step", [subsample], np.int64)], "scores_s")
    out = node("LogSoftmax", [node("Mul", [scores, const("temp", 10.0)], "logits")], "logprobs", axis=2)
    assert out == "logprobs"
    graph = helper.make_graph(
        nodes, "tone_alphabet",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 80, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("logprobs", TensorProto.FLOAT, [1, "F", v])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="vy-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def write_model(directory, subsample=4, heavy=0):
    """Writes directory/model.onnx and directory/vocab.txt; returns the model path."""
    import onnx
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "model.onnx")
    onnx.save(build_model(subsample, heavy), path)
    write_vocab(os.path.join(directory, "vocab.txt"), VOCAB)
    return path


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--write-model", metavar="DIR")
    ap.add_argument("--subsample", type=int, default=4)
    ap.add_argument("--heavy", type=int, default=0, metavar="LAYERS")
    ap.add_argument("--synth", nargs=2, metavar=("TEXT", "OUT_RAW"))
    args = ap.parse_args(argv)
    if not args.write_model and not args.synth:
        ap.error("give --write-model DIR and/or --synth TEXT OUT.raw")
    if args.write_model:
        write_model(args.write_model, args.subsample, args.heavy)
    if args.synth:
        synth(args.synth[0]).astype("<f4").tofile(args.synth[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
