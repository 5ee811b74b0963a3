"""The local recognizer through a real ONNX Runtime session: the tone alphabet model recognizes
tone sequences, and every model that breaks the contract ends in a named error with a log line."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VY_BUILD_DIR", ROOT / "build"))
PROBE = BUILD / "vy_speech_probe"
sys.path.insert(0, str(ROOT / "tests" / "models"))
import tone_model  # noqa: E402
from conftest import own_lines  # noqa: E402


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    subprocess.run(["/usr/bin/python3", str(ROOT / "tests/models/make_models.py"), str(root)], check=True, timeout=120)
    return root


def transcribe(model, samples, tmp, *flags, env=None, cwd=None):
    src = Path(tmp) / "in.f32"
    np.asarray(samples, dtype="<f4").tofile(src)
    e = dict(os.environ)
    e.update(env or {})
    r = subprocess.run([str(PROBE), "transcribe", str(model), str(src), *flags], capture_output=True, timeout=120,
                       env=e, cwd=cwd)
    return r.returncode, r.stdout.decode().rstrip("\n"), r.stderr.decode()


WORDS = ["hello world", "a", "mississippi", "it's", "open the door", "abcdefghijklmnopqrstuvwxyz"]


@pytest.mark.parametrize("model", ["tone", "tone_full"])
@pytest.mark.parametrize("word", WORDS)
def test_tone_sequences_are_recognized(models, tmp_path, model, word):
    rc, text, err = transcribe(models / model / "model.onnx", tone_model.synth(word), tmp_path, "--preprocess")
    assert (rc, text) == (0, word), err


def test_tone_model_subsamples_and_logs_the_run(models, tmp_path):
    x = tone_model.synth("hi")
    rc, text, err = transcribe(models / "tone" / "model.onnx", x, tmp_path)
    assert (rc, text) == (0, "hi"), err
    n = len(x) // 160 + 1
    lines = err.splitlines()
    assert f"info: loaded 30 vocab tokens from {models}/tone/vocab.txt" in lines
    assert "info: inference engine initialized (model + native mel preprocessor)" in lines
    assert f"info: preprocessor: [1,80,{n}] native mel features, {n - 1} valid frames from {len(x)} samples" in lines
    assert f"info: model output: {(n + 3) // 4} frames x 30 vocab" in lines


def test_tone_recognition_survives_quieter_offset_input(models, tmp_path):
    # As through a microphone: leading and trailing silence of odd lengths, lower level; the
    # preprocessing trims and normalises it.
    x = np.concatenate([np.zeros(1234), 0.5 * tone_model.synth("dictation works"), np.zeros(2345)])
    rc, text, err = transcribe(models / "tone" / "model.onnx", x, tmp_path, "--preprocess")
    assert (rc, text) == (0, "dictation works"), err


FALLBACK = "info: ctc decode fallback selected alternate blank id"


@pytest.mark.parametrize("name,text,tokens,vocab,log", [
    ("scripted_text", "hello world", 5, 5, None),
    ("scripted_blank_fallback", "yes", 3, 3, FALLBACK),
    ("scripted_nan", "hello world", 5, 5, None),
    # The model scores one token more than the list holds, and one fewer.
    ("vocab_without_blank", "hello hello world", 4, 5, None),
    ("vocab_without_blank_fallback", "yes yes", 3, 4, FALLBACK),
    ("vocab_longer", "hello worlds", 5, 4, None),
])
def test_scripted_outputs_decode(models, tmp_path, name, text, tokens, vocab, log):
    rc, got, err = transcribe(models / name / "model.onnx", np.zeros(16000), tmp_path)
    assert (rc, got) == (0, text), err
    lines = err.splitlines()
    assert f"info: loaded {tokens} vocab tokens from {models}/{name}/vocab.txt" in lines
    assert "info: preprocessor: [1,80,101] native mel features, 100 valid frames from 16000 samples" in lines
    assert any(l.startswith("info: model output: ") and l.endswith(f" frames x {vocab} vocab") for l in lines), err
    assert err.count(FALLBACK) == (1 if log else 0)
    assert not [l for l in lines if l.startswith(("warning: ", "error: "))], err


def test_runtime_messages_are_log_lines(models, tmp_path):
    # The runtime warns about a constant no node reads: the warning arrives as one of our lines,
    # without colour codes or time stamps, and recognition goes on.
    rc, got, err = transcribe(models / "scripted_runtime_warning" / "model.onnx", np.zeros(16000), tmp_path)
    assert (rc, got) == (0, "hello world"), err
    assert "warning: onnxruntime: Removing initializer 'unused'. It is not used by any node and should be " \
           "removed from the model." in err.splitlines()
    assert "\x1b" not in err
    assert all(l.startswith(("info: ", "warning: ", "error: ")) for l in err.splitlines()), err


# Each breach: the error name, and a line that says what was wrong.
BREACHES = [
    ("scripted_all_blank", "DegenerateTranscript", "info: model output: 6 frames x 5 vocab"),
    ("scripted_unk", "DegenerateTranscript", "info: model output: 3 frames x 5 vocab"),
    ("scripted_punct", "DegenerateTranscript", "info: model output: 3 frames x 3 vocab"),
    ("scripted_no_frames", "DegenerateTranscript", "info: model output: 0 frames x 5 vocab"),
    ("wrong_input_name", "OrtFailure", "error: ONNX Runtime error: Invalid input name: audio_signal"),
    ("wrong_length_name", "OrtFailure", "error: ONNX Runtime error: Invalid input name: length"),
    ("wrong_output_name", "OrtFailure", "error: ONNX Runtime error: Invalid output name: logprobs"),
    ("wrong_rank_2", "BadModelOutput", "got a float tensor of 2 dimensions"),
    ("wrong_rank_4", "BadModelOutput", "got a float tensor of 4 dimensions"),
    ("wrong_type", "BadModelOutput", "got a non-float tensor of 3 dimensions [1,3,5]"),
    ("wrong_no_tokens", "BadModelOutput", "got a float tensor of 3 dimensions [1,3,0]"),
    ("wrong_batch_0", "BadModelOutput", "got a float tensor of 3 dimensions [0,3,5]"),
    # An empty vocab.txt: 0 tokens, nothing is ever appended.
    ("vocab_empty", "DegenerateTranscript", "info: loaded 0 vocab tokens from "),
]


@pytest.mark.parametrize("name,error,line", BREACHES, ids=[b[0] for b in BREACHES])
def test_contract_breaches_are_named_errors(models, tmp_path, name, error, line):
    rc, text, err = transcribe(models / name / "model.onnx", np.zeros(8000), tmp_path)
    assert rc == 1 and text == ""
    assert err.endswith(f"error: {error}\n"), err
    assert line in err


def test_missing_vocabulary(models, tmp_path):
    rc, _, err = transcribe(models / "vocab_missing" / "model.onnx", np.zeros(8000), tmp_path)
    assert rc == 1
    assert own_lines(err) == [
        f"warning: could not open vocab at {models}/vocab_missing/vocab.txt: FileNotFound",
        "error: VocabNotFound"]


@pytest.mark.parametrize("path,first", [
    ("missing.onnx", "error: ONNX Runtime error: "),
    ("not_a_model.onnx", "error: ONNX Runtime error: "),
    ("", "error: ONNX Runtime error: "),
    ("empty.onnx", "error: model file is empty: "),
])
def test_unloadable_model_is_an_ort_failure(models, tmp_path, path, first):
    rc, _, err = transcribe(models / path if path else "", np.zeros(8000), tmp_path)
    assert rc == 1
    # One line that says why (the runtime's message trimmed to that line), then the error.
    lines = own_lines(err)
    assert len(lines) == 2 and lines[0].startswith(first) and lines[1] == "error: OrtFailure", err
    assert "\n\n" not in err and err.endswith("\n"), err


def test_model_path_without_folder_reads_vocab_from_working_directory(models, tmp_path):
    rc, text, err = transcribe("model.onnx", tone_model.synth("ok"), tmp_path, cwd=models / "tone")
    assert (rc, text) == (0, "ok"), err
    assert "info: loaded 30 vocab tokens from ./vocab.txt" in err


def test_no_samples_is_too_short(models, tmp_path):
    rc, _, err = transcribe(models / "tone" / "model.onnx", np.zeros(0), tmp_path)
    assert rc == 1 and err.endswith("error: AudioTooShort\n")
    assert "info: preprocessor:" not in err


def test_missing_runtime_library(models, tmp_path):
    rc, _, err = transcribe(models / "tone" / "model.onnx", np.zeros(8000), tmp_path,
                            env={"VELMORANYORN_ORT_LIB": str(tmp_path / "nowhere" / "libonnxruntime.so.1")})
    assert rc == 1
    lines = err.splitlines()
    assert lines[0].startswith("error: ONNX Runtime library not found: ")
    assert lines[-1] == "error: OrtFailure"


def test_runtime_named_by_environment_is_used(models, tmp_path):
    lib = Path("/opt/velmoranyorn-deps/onnxruntime-1.21.0/lib/libonnxruntime.so.1")
    if not lib.exists():
        pytest.skip("runtime not installed by the set-up script")
    rc, text, err = transcribe(models / "tone" / "model.onnx", tone_model.synth("yes"), tmp_path,
                               env={"VELMORANYORN_ORT_LIB": f"  {lib}\n"})
    assert (rc, text) == (0, "yes"), err


def test_program_does_not_link_the_runtime():
    exe = os.environ.get("VY_BIN") or str(BUILD / "velmoranyorn")
    out = subprocess.run(["readelf", "-d", exe], capture_output=True, check=True, timeout=30).stdout.decode()
    assert "NEEDED" in out and "onnxruntime" not in out.split("RUNPATH")[0].replace("Library runpath", "")


@pytest.mark.parametrize("cuda", [False, True])
def test_cuda_lines_only_when_asked(models, tmp_path, cuda):
    flags = ["--cuda"] if cuda else []
    rc, text, err = transcribe(models / "tone" / "model.onnx", tone_model.synth("go"), tmp_path, *flags)
    assert (rc, text) == (0, "go"), err
    # A runtime message inside one of our lines ends with that line (no line of its own).
    assert all(l.startswith(("info: ", "warning: ", "error: ")) for l in err.splitlines()), err
    cuda_lines = [l for l in err.splitlines() if "CUDA" in l]
    if cuda:
        assert len(cuda_lines) == 1
        assert cuda_lines[0] in ("info: CUDA provider not available, using CPU", "info: CUDA GPU provider enabled") \
            or (cuda_lines[0].startswith("warning: CUDA provider init failed: ")
                and cuda_lines[0].endswith(", using CPU")), err
    else:
        assert cuda_lines == []
