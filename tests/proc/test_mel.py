"""Log-mel features against an independent float64 numpy implementation (numpy's real FFT, a
vectorised filterbank), through the speech probe."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

PROBE = Path(os.environ.get("VY_BUILD_DIR", Path(__file__).resolve().parents[2] / "build")) / "vy_speech_probe"
SR = 16000
EPS32 = np.finfo(np.float32).eps


def reference_logmel(x):
    """Natural-log mel energies [80, frames] of float samples, all in float64."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    pre = np.empty(n)
    pre[0] = x[0]
    pre[1:] = x[1:] - 0.97 * x[:-1]
    padded = np.concatenate([np.zeros(256), pre, np.zeros(256)])
    frames = n // 160 + 1
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
    buf = np.zeros((frames, 512))
    for t in range(frames):
        buf[t, 56:456] = padded[t * 160 + 56:t * 160 + 456] * hann
    power = np.abs(np.fft.rfft(buf, axis=1)) ** 2
    # The edge frequencies are defined by their single-precision values: a bin a few Hz above an
    # edge at 7 kHz would otherwise see its weight move by 1e-4 from float64 rounding alone.
    f32 = np.float32
    mel = f32(2595) * np.log10(f32(1) + f32(8000) / f32(700))
    steps = (mel * np.arange(82, dtype=f32)) / f32(81)
    edges = (f32(700) * (np.power(f32(10), steps / f32(2595)) - f32(1))).astype(np.float64)
    f = np.arange(257) * SR / 512
    left, centre, right = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    fb = np.clip(np.minimum((f - left) / (centre - left), (right - f) / (right - centre)), 0, None)
    energy = power @ fb.T
    return np.log(energy + 2.0 ** -24).T, power.sum(axis=1), energy.T


def reference_normalize(logmel, n):
    valid = max(1, n // 160)
    out = np.zeros_like(logmel)
    v = logmel[:, :valid]
    mean = v.mean(axis=1, keepdims=True)
    std = np.sqrt(((v - mean) ** 2).sum(axis=1, keepdims=True) / max(valid - 1, 1)) + 1e-5
    out[:, :valid] = (v - mean) / std
    return out


def probe_mel(tmp_path, x, kind):
    src, dst = tmp_path / "in.f32", tmp_path / f"out_{kind}.f32"
    np.asarray(x, dtype="<f4").tofile(src)
    r = subprocess.run([str(PROBE), "mel", str(src), str(dst), kind], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    frames, valid = map(int, r.stdout.split())
    return np.fromfile(dst, dtype="<f4").reshape(80, frames).astype(np.float64), frames, valid


def noise_floor(n, rng, level=0.01):
    return level * rng.standard_normal(n)


def signals():
    rng = np.random.default_rng(7)
    t = np.arange(SR) / SR
    yield "noise", 0.3 * rng.standard_normal(SR)
    # Tone and chirp over a quiet noise floor, so every band holds energy well above float32
    # resolution and the comparison measures the computation, not rounding (see the pure cases).
    yield "tone", 0.5 * np.sin(2 * np.pi * 440 * t) + noise_floor(SR, rng)
    yield "chirp", 0.5 * np.sin(2 * np.pi * (50 * t + 3950 * t * t)) + noise_floor(SR, rng)
    for n in (1, 159, 160, 161, 16000, 16001):
        yield f"len{n}", 0.2 * rng.standard_normal(n)


def rounding_bound(ref_energy, frame_power, rel=1e-4):
    """Largest log difference allowed per cell: `rel` of the cell's energy, plus the float32
    rounding of a transform of that frame (a few eps of the frame's whole power). For a cell far
    above the rounding this is `rel` relative in energy, i.e. `rel` absolute in the log."""
    return np.log1p(rel + 64 * EPS32 * frame_power[None, :] / (ref_energy + 2.0 ** -24))


def check_against_reference(tmp_path, x, min_strong=0.7):
    x = np.asarray(x, dtype=np.float32)
    ref, frame_power, energy = reference_logmel(x)
    bound = rounding_bound(energy, frame_power)
    got, frames, valid = probe_mel(tmp_path, x, "raw")
    assert (frames, valid) == (len(x) // 160 + 1, max(1, len(x) // 160))
    diff = np.abs(got - ref)
    assert np.all(diff <= bound)
    # Cells within 50 dB of their frame's power: energies within 1e-4 relative (log within 1e-4).
    strong = energy >= 1e-5 * frame_power[None, :]
    assert strong.mean() >= min_strong
    assert np.all(diff[strong] <= 1e-4)

    # After normalisation: within 1e-3 for rows made only of such cells; elsewhere widened by the
    # rounding bound divided by the row's spread (rows that catch only leakage barely vary).
    norm, _, _ = probe_mel(tmp_path, x, "norm")
    want = reference_normalize(ref, len(x))
    v = valid
    assert np.all(norm[:, v:] == 0.0)
    nd = np.abs(norm[:, :v] - want[:, :v])
    spread = ref[:, :v].std(axis=1, keepdims=True) + 1e-5
    b = bound[:, :v]
    allowed = 1e-3 + (b + b.mean(axis=1, keepdims=True) + np.abs(want[:, :v]) * b.max(axis=1, keepdims=True)) / spread
    assert np.all(nd <= allowed)
    strong_rows = strong[:, :v].all(axis=1)
    assert np.all(nd[strong_rows] <= 1e-3)
    return strong_rows


@pytest.mark.parametrize("name,x", list(signals()), ids=lambda v: v if isinstance(v, str) else "")
def test_features_match_numpy(tmp_path, name, x):
    # The chirp's quiet frames leave many cells more than 50 dB under its sweep.
    rows = check_against_reference(tmp_path, x, min_strong=0.3 if name == "chirp" else 0.7)
    assert rows.sum() >= (1 if name == "chirp" else 40)


@pytest.mark.parametrize("name", ["tone", "chirp"])
def test_pure_signals_agree_to_float32_resolution(tmp_path, name):
    # Without a noise floor most cells hold only window leakage, ~100 dB below the frame's
    # energy, where float32 rounding of the transform is the whole difference (the scalar
    # definition itself differs from float64 there); the bound scales with it.
    t = np.arange(SR) / SR
    x = 0.5 * np.sin(2 * np.pi * (440 * t if name == "tone" else 50 * t + 3950 * t * t))
    check_against_reference(tmp_path, x, min_strong=0.05)


def test_fast_path_agrees_with_the_scalar_definition(tmp_path):
    rng = np.random.default_rng(3)
    x = (0.3 * rng.standard_normal(4 * SR + 77)).astype(np.float32)
    _, frame_power, energy = reference_logmel(x)
    fast, _, _ = probe_mel(tmp_path, x, "raw")
    scalar, _, _ = probe_mel(tmp_path, x, "ref")
    assert np.all(np.abs(fast - scalar) <= rounding_bound(energy, frame_power, rel=1e-5))


def test_digital_silence(tmp_path):
    x = np.zeros(16000, dtype=np.float32)
    raw, frames, valid = probe_mel(tmp_path, x, "raw")
    assert (frames, valid) == (101, 100)
    assert np.all(raw == np.float32(np.log(np.float32(2.0 ** -24))))
    norm, _, _ = probe_mel(tmp_path, x, "norm")
    assert np.all(norm == 0.0)


def test_no_samples_is_too_short(tmp_path):
    src = tmp_path / "empty.f32"
    src.write_bytes(b"")
    r = subprocess.run([str(PROBE), "mel", str(src), str(tmp_path / "o"), "norm"], capture_output=True, timeout=60)
    assert r.returncode == 1
    assert b"error: AudioTooShort" in r.stderr
