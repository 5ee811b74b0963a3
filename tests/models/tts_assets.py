#!/usr/bin/python3
"""Stand-in speech-synthesis assets for tests: a directory laid out like a real asset directory
(onnx/tts.json, onnx/unicode_indexer.json, the four models, voice_styles/<voice>.json) whose
models take and give exactly the tensors the engine feeds and reads, and "speak" a pure tone.

What the models compute (all float32):
  * duration_predictor: "duration" [1] = sum(text_mask) * DUR_PER_TOKEN * mean(style_dp);
    DUR_PER_TOKEN is 1/32 s, so a voice whose style_dp averages 1 lasts L/32 seconds.
  * text_encoder: "text_emb" [1, 1, L] = pitch * text_mask, where
    pitch = 2 * mean(text_ids) + 100 * mean(style_ttl) (Hz).
  * vector_estimator: moves the latent towards its target, channel 0 = pitch on the valid frames
    and every other channel 0: denoised = noisy + (target - noisy) / (total_step - current_step),
    so after the last step the latent is exactly the target whatever the noise was.
  * vocoder: "wav_tts" [1, T * chunk * RATIO] = 0.5 * sin(2 pi f n / sr) with f = latent[0, 0, 0].
So with one or more steps the audio is a tone at the pitch above (text and voice decide it) and
does not depend on the noise; with zero steps f is the first noise sample.

Voices: F1 (style_ttl 1, style_dp 1), M1 (style_ttl 2, style_dp 1: higher pitch), SLOW
(style_ttl 1, style_dp 2: twice as long), MUTE (style_dp 0: a duration of 0).

Model constants: sample rate 24000, base chunk 64, compress factor 2, latent dim 4 (C = 8,
chunk = 128). Token table: code point i -> i for i < 128, except "~" (126) -> -1.

Use: tts_assets.py DIR [--vocoder-ratio R] [--short-denoiser]
  --vocoder-ratio R   vocoder output length T * chunk * R (R < 1 gives fewer samples than the
                      predicted length)
  --short-denoiser    "denoised_latent" holds only channel 0 (fewer values than the input)
"""
import argparse
import json
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save

SR = 24000
BASE_CHUNK = 64
COMPRESS = 2
LATENT_DIM = 4
C = LATENT_DIM * COMPRESS
CHUNK = BASE_CHUNK * COMPRESS
DUR_PER_TOKEN = 1.0 / 32.0
INDEXER_LEN = 128

VOICES = {
    "F1": (1.0, 1.0),
    "M1": (2.0, 1.0),
    "SLOW": (1.0, 2.0),
    "MUTE": (1.0, 0.0),
}
STYLE_TTL_DIMS = [1, 3, 4]
STYLE_DP_DIMS = [1, 2, 4]


class G:
    """A tiny graph builder."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def const(self, value, dtype=np.float32):
        self.n += 1
        name = f"c{self.n}"
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op, inputs, **attrs):
        self.n += 1
        name = f"t{self.n}"
        self.nodes.append(helper.make_node(op, inputs, [name], **attrs))
        return name

    def out(self, op, inputs, name, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [name], **attrs))
        return name

    def mean_all(self, x):
        return self.op("ReduceMean", [x], keepdims=0)

    def save(self, path, inputs, outputs):
        graph = helper.make_graph(self.nodes, os.path.basename(path), inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="vy-tests")
        model.ir_version = 7
        save(model, path)


F = TensorProto.FLOAT
I64 = TensorProto.INT64


def vi(name, t, shape):
    return helper.make_tensor_value_info(name, t, shape)


def text_ids_in():
    return vi("text_ids", I64, [1, "L"])


def text_mask_in():
    return vi("text_mask", F, [1, 1, "L"])


def duration_predictor(path):
    g = G()
    n = g.op("ReduceSum", ["text_mask"], keepdims=0)
    s = g.mean_all("style_dp")
    d = g.op("Mul", [g.op("Mul", [n, g.const(DUR_PER_TOKEN)]), s])
    g.out("Reshape", [d, g.const([1], np.int64)], "duration")
    g.save(path, [text_ids_in(), vi("style_dp", F, ["a", "b", "c"]), text_mask_in()], [vi("duration", F, [1])])


def text_encoder(path):
    g = G()
    ids = g.op("Cast", ["text_ids"], to=F)
    masked = g.op("Mul", [g.op("Unsqueeze", [ids, g.const([1], np.int64)]), "text_mask"])
    mean_id = g.op("Div", [g.op("ReduceSum", [masked], keepdims=0), g.op("ReduceSum", ["text_mask"], keepdims=0)])
    pitch = g.op("Add", [g.op("Mul", [mean_id, g.const(2.0)]), g.op("Mul", [g.mean_all("style_ttl"), g.const(100.0)])])
    g.out("Mul", ["text_mask", pitch], "text_emb")
    g.save(path, [text_ids_in(), vi("style_ttl", F, ["a", "b", "c"]), text_mask_in()], [vi("text_emb", F, [1, 1, "L"])])


def vector_estimator(path, short):
    g = G()
    pitch = g.op("ReduceMax", ["text_emb"], keepdims=0)
    onehot = np.zeros([1, C, 1], np.float32)
    onehot[0, 0, 0] = 1.0
    target = g.op("Mul", [g.op("Mul", [g.const(onehot), pitch]), "latent_mask"])
    # style_ttl and text_mask take part with weight 0 so that every input is used.
    zero = g.op("Mul", [g.op("Add", [g.mean_all("style_ttl"), g.mean_all("text_mask")]), g.const(0.0)])
    left = g.op("Sub", ["total_step", "current_step"])
    step = g.op("Div", [g.op("Sub", [target, "noisy_latent"]), left])
    den = g.op("Add", [g.op("Add", ["noisy_latent", step]), zero])
    if short:
        g.out("Slice", [den, g.const([0], np.int64), g.const([1], np.int64), g.const([1], np.int64)],
              "denoised_latent")
    else:
        g.out("Identity", [den], "denoised_latent")
    g.save(path, [vi("noisy_latent", F, [1, C, "T"]), vi("text_emb", F, [1, 1, "L"]),
                  vi("style_ttl", F, ["a", "b", "c"]), text_mask_in(), vi("latent_mask", F, [1, 1, "T"]),
                  vi("total_step", F, [1]), vi("current_step", F, [1])],
           [vi("denoised_latent", F, [1, "C2", "T"])])


def vocoder(path, ratio):
    g = G()
    f = g.op("Reshape", [g.op("Slice", ["latent", g.const([0, 0], np.int64), g.const([1, 1], np.int64),
                                         g.const([1, 2], np.int64)]), g.const([], np.int64)])
    frames = g.op("Gather", [g.op("Shape", ["latent"]), g.const(2, np.int64)], axis=0)
    n = g.op("Cast", [g.op("Mul", [frames, g.const(int(CHUNK * ratio), np.int64)])], to=F)
    idx = g.op("Range", [g.const(0.0), n, g.const(1.0)])
    phase = g.op("Mul", [idx, g.op("Mul", [f, g.const(2.0 * np.pi / SR)])])
    wav = g.op("Mul", [g.op("Sin", [phase]), g.const(0.5)])
    g.out("Unsqueeze", [wav, g.const([0], np.int64)], "wav_tts")
    g.save(path, [vi("latent", F, [1, C, "T"])], [vi("wav_tts", F, [1, "N"])])


def write(dir_, ratio=1.0, short_denoiser=False):
    onnx_dir = os.path.join(dir_, "onnx")
    voices = os.path.join(dir_, "voice_styles")
    os.makedirs(onnx_dir, exist_ok=True)
    os.makedirs(voices, exist_ok=True)
    cfg = {"ae": {"sample_rate": SR, "base_chunk_size": BASE_CHUNK},
           "ttl": {"chunk_compress_factor": COMPRESS, "latent_dim": LATENT_DIM}, "other": [1, 2]}
    with open(os.path.join(onnx_dir, "tts.json"), "w") as f:
        json.dump(cfg, f)
    table = list(range(INDEXER_LEN))
    table[ord("~")] = -1
    with open(os.path.join(onnx_dir, "unicode_indexer.json"), "w") as f:
        json.dump(table, f)
    duration_predictor(os.path.join(onnx_dir, "duration_predictor.onnx"))
    text_encoder(os.path.join(onnx_dir, "text_encoder.onnx"))
    vector_estimator(os.path.join(onnx_dir, "vector_estimator.onnx"), short_denoiser)
    vocoder(os.path.join(onnx_dir, "vocoder.onnx"), ratio)
    for name, (ttl, dp) in VOICES.items():
        style = {
            "style_ttl": {"dims": STYLE_TTL_DIMS, "data": np.full(STYLE_TTL_DIMS, ttl).tolist()},
            "style_dp": {"dims": STYLE_DP_DIMS, "data": np.full(STYLE_DP_DIMS, dp).tolist()},
        }
        with open(os.path.join(voices, name + ".json"), "w") as f:
            json.dump(style, f)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--vocoder-ratio", type=float, default=1.0)
    p.add_argument("--short-denoiser", action="store_true")
    a = p.parse_args()
    write(a.dir, a.vocoder_ratio, a.short_denoiser)


if __name__ == "__main__":
    main()
