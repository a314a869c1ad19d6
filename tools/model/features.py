#!/usr/bin/python3
"""The 128-band log-mel front end of the speech model, three ways.

  reference_features  plain numpy in float64, frame by frame with an FFT; the
                      definition the other two are checked against.
  Featurizer          torch module used in training (DFT as a strided
                      convolution, float32).
  build_graph         the same computation as an ONNX graph ("nemo128.onnx").

The computation: pre-emphasis 0.97 (the first sample kept), samples past the
valid length zeroed, a centred 512-point STFT (256 zeros on each side, hop 160)
with a 400-point symmetric Hann window centred in the frame, the power
spectrum, 128 Slaney-style mel filters from 0 to 8 kHz, the natural log with
2^-24 added, and per-feature normalisation over the valid frames (mean, and
the unbiased standard deviation plus 1e-5). Frames past the valid count are 0.
Valid frames = samples // 160 + 1.
"""
import numpy as np

SAMPLE_RATE = 16000
N_FFT = 512
HOP = 160
WIN = 400
N_MELS = 128
PREEMPH = 0.97
LOG_GUARD = 2.0 ** -24
STD_GUARD = 1e-5
N_BINS = N_FFT // 2 + 1


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, min_log_hz) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters():
    """[128, 257] Slaney mel filter bank with Slaney area normalisation."""
    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, N_BINS)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), N_MELS + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((N_MELS, N_BINS))
    for i in range(N_MELS):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2:N_MELS + 2] - mel_f[:N_MELS])
    return weights * enorm[:, None]


def frame_window():
    """The 400-point symmetric Hann window centred in a 512-point frame."""
    n = np.arange(WIN)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / (WIN - 1))
    left = (N_FFT - WIN) // 2
    w = np.zeros(N_FFT)
    w[left:left + WIN] = hann
    return w


def dft_kernels():
    """[514, 512] windowed DFT rows: 257 cosine rows, then 257 minus-sine rows."""
    n = np.arange(N_FFT)
    k = np.arange(N_BINS)[:, None]
    angle = 2 * np.pi * k * n[None, :] / N_FFT
    w = frame_window()[None, :]
    return np.concatenate([np.cos(angle) * w, -np.sin(angle) * w], axis=0)


def feature_lengths(lengths):
    return np.asarray(lengths, dtype=np.int64) // HOP + 1


def reference_features(waveforms, lengths):
    """waveforms [B, N], lengths [B] -> (features [B, 128, N // 160 + 1], lens [B])."""
    x = np.asarray(waveforms, dtype=np.float64)
    batch, n = x.shape
    frames = n // HOP + 1
    fb = mel_filters()
    win = frame_window()
    out = np.zeros((batch, N_MELS, frames))
    lens = feature_lengths(lengths)
    for b in range(batch):
        pre = np.zeros(n)
        if n:
            pre[0] = x[b, 0]
            pre[1:] = x[b, 1:] - PREEMPH * x[b, :-1]
        pre[int(lengths[b]):] = 0.0
        padded = np.concatenate([np.zeros(N_FFT // 2), pre, np.zeros(N_FFT // 2)])
        spec = np.empty((N_BINS, frames))
        for t in range(frames):
            seg = padded[t * HOP:t * HOP + N_FFT] * win
            spec[:, t] = np.abs(np.fft.rfft(seg)) ** 2
        logmel = np.log(fb @ spec + LOG_GUARD)
        valid = min(int(lens[b]), frames)
        v = logmel[:, :valid]
        mean = v.mean(axis=1, keepdims=True)
        std = np.sqrt(((v - mean) ** 2).sum(axis=1, keepdims=True) / max(valid - 1, 1)) + STD_GUARD
        out[b, :, :valid] = (v - mean) / std
    return out, lens


def make_featurizer():
    import torch

    class Featurizer(torch.nn.Module):
        """Training-time front end; same arithmetic as the ONNX graph."""

        def __init__(self):
            super().__init__()
            self.register_buffer("kernel", torch.tensor(dft_kernels(), dtype=torch.float32).unsqueeze(1))
            self.register_buffer("fb", torch.tensor(mel_filters(), dtype=torch.float32))

        def forward(self, waveforms, lengths):
            n = waveforms.shape[1]
            pre = torch.cat([waveforms[:, :1], waveforms[:, 1:] - PREEMPH * waveforms[:, :-1]], dim=1)
            mask = torch.arange(n, device=waveforms.device)[None, :] < lengths[:, None]
            pre = pre * mask
            padded = torch.nn.functional.pad(pre, (N_FFT // 2, N_FFT // 2)).unsqueeze(1)
            spec = torch.nn.functional.conv1d(padded, self.kernel, stride=HOP)
            re, im = spec[:, :N_BINS], spec[:, N_BINS:]
            power = re * re + im * im
            logmel = torch.log(torch.matmul(self.fb, power) + LOG_GUARD)
            flen = lengths // HOP + 1
            fmask = (torch.arange(logmel.shape[2], device=waveforms.device)[None, :] < flen[:, None]).float().unsqueeze(1)
            count = flen.float()[:, None, None]
            mean = (logmel * fmask).sum(dim=2, keepdim=True) / count
            d = (logmel - mean) * fmask
            var = (d * d).sum(dim=2, keepdim=True) / torch.clamp(count - 1, min=1)
            return d / (torch.sqrt(var) + STD_GUARD), flen

    return Featurizer()


def fft_features(waveforms, lengths):
    """Training-time front end: as Featurizer, with torch.stft for speed."""
    import torch
    n = waveforms.shape[1]
    pre = torch.cat([waveforms[:, :1], waveforms[:, 1:] - PREEMPH * waveforms[:, :-1]], dim=1)
    pre = pre * (torch.arange(n)[None, :] < lengths[:, None])
    window = torch.hann_window(WIN, periodic=False, dtype=torch.float32)
    spec = torch.stft(pre, N_FFT, hop_length=HOP, win_length=WIN, window=window, center=True,
                      pad_mode="constant", return_complex=True)
    power = spec.real ** 2 + spec.imag ** 2
    fb = torch.tensor(mel_filters(), dtype=torch.float32)
    logmel = torch.log(torch.matmul(fb, power) + LOG_GUARD)
    flen = lengths // HOP + 1
    fmask = (torch.arange(logmel.shape[2])[None, :] < flen[:, None]).float().unsqueeze(1)
    count = flen.float()[:, None, None]
    mean = (logmel * fmask).sum(dim=2, keepdim=True) / count
    d = (logmel - mean) * fmask
    var = (d * d).sum(dim=2, keepdim=True) / torch.clamp(count - 1, min=1)
    return d / (torch.sqrt(var) + STD_GUARD), flen


def build_graph():
    """Returns the ONNX model of the front end (opset 17)."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    def const(name, value, dtype=np.float32):
        return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)

    inits = [
        const("kernel", dft_kernels()[:, None, :]),
        const("fb", mel_filters()),
        const("preemph", PREEMPH),
        const("zero_f", 0.0),
        const("one_f", 1.0),
        const("log_guard", LOG_GUARD),
        const("std_guard", STD_GUARD),
        const("hop", HOP, np.int64),
        const("one_i", 1, np.int64),
        const("zero_i", 0, np.int64),
        const("ax0", [0], np.int64),
        const("ax1", [1], np.int64),
        const("ax2", [2], np.int64),
        const("s0", [0], np.int64),
        const("s1", [1], np.int64),
        const("e_last", [-1], np.int64),
        const("e_max", [np.iinfo(np.int64).max], np.int64),
        const("bins", [N_BINS], np.int64),
        const("bins2", [2 * N_BINS], np.int64),
        const("pads", [0, N_FFT // 2, 0, N_FFT // 2], np.int64),
    ]
    nodes = [
        # pre-emphasis, then zero every sample past the valid length
        helper.make_node("Slice", ["waveforms", "s0", "s1", "ax1"], ["x_first"]),
        helper.make_node("Slice", ["waveforms", "s1", "e_max", "ax1"], ["x_rest"]),
        helper.make_node("Slice", ["waveforms", "s0", "e_last", "ax1"], ["x_prev"]),
        helper.make_node("Mul", ["x_prev", "preemph"], ["x_prev_scaled"]),
        helper.make_node("Sub", ["x_rest", "x_prev_scaled"], ["x_diff"]),
        helper.make_node("Concat", ["x_first", "x_diff"], ["x_pre"], axis=1),
        helper.make_node("Shape", ["waveforms"], ["wave_shape"]),
        helper.make_node("Gather", ["wave_shape", "one_i"], ["n_samples"], axis=0),
        helper.make_node("Range", ["zero_i", "n_samples", "one_i"], ["sample_idx"]),
        helper.make_node("Unsqueeze", ["sample_idx", "ax0"], ["sample_idx_row"]),
        helper.make_node("Unsqueeze", ["waveforms_lens", "ax1"], ["lens_col"]),
        helper.make_node("Less", ["sample_idx_row", "lens_col"], ["sample_mask"]),
        helper.make_node("Where", ["sample_mask", "x_pre", "zero_f"], ["x_masked"]),
        # centred STFT as a strided convolution with windowed DFT rows
        helper.make_node("Pad", ["x_masked", "pads"], ["x_padded"], mode="constant"),
        helper.make_node("Unsqueeze", ["x_padded", "ax1"], ["x_chan"]),
        helper.make_node("Conv", ["x_chan", "kernel"], ["spec"], strides=[HOP], kernel_shape=[N_FFT]),
        helper.make_node("Slice", ["spec", "s0", "bins", "ax1"], ["re"]),
        helper.make_node("Slice", ["spec", "bins", "bins2", "ax1"], ["im"]),
        helper.make_node("Mul", ["re", "re"], ["re2"]),
        helper.make_node("Mul", ["im", "im"], ["im2"]),
        helper.make_node("Add", ["re2", "im2"], ["power"]),
        helper.make_node("MatMul", ["fb", "power"], ["mel"]),
        helper.make_node("Add", ["mel", "log_guard"], ["mel_guarded"]),
        helper.make_node("Log", ["mel_guarded"], ["logmel"]),
        # valid frames and per-feature normalisation over them
        helper.make_node("Div", ["waveforms_lens", "hop"], ["lens_hops"]),
        helper.make_node("Add", ["lens_hops", "one_i"], ["features_lens"]),
        helper.make_node("Shape", ["logmel"], ["mel_shape"]),
        helper.make_node("Gather", ["mel_shape", "const_two"], ["n_frames"], axis=0),
        helper.make_node("Range", ["zero_i", "n_frames", "one_i"], ["frame_idx"]),
        helper.make_node("Unsqueeze", ["frame_idx", "ax0"], ["frame_idx_row"]),
        helper.make_node("Unsqueeze", ["features_lens", "ax1"], ["flen_col"]),
        helper.make_node("Less", ["frame_idx_row", "flen_col"], ["frame_mask"]),
        helper.make_node("Cast", ["frame_mask"], ["frame_mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["frame_mask_f", "ax1"], ["fmask"]),
        helper.make_node("Cast", ["flen_col"], ["count_col"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["count_col", "ax1"], ["count"]),
        helper.make_node("Mul", ["logmel", "fmask"], ["logmel_valid"]),
        helper.make_node("ReduceSum", ["logmel_valid", "ax2"], ["sum"], keepdims=1),
        helper.make_node("Div", ["sum", "count"], ["mean"]),
        helper.make_node("Sub", ["logmel", "mean"], ["centred"]),
        helper.make_node("Mul", ["centred", "fmask"], ["centred_valid"]),
        helper.make_node("Mul", ["centred_valid", "centred_valid"], ["sq"]),
        helper.make_node("ReduceSum", ["sq", "ax2"], ["sq_sum"], keepdims=1),
        helper.make_node("Sub", ["count", "one_f"], ["count_m1"]),
        helper.make_node("Max", ["count_m1", "one_f"], ["denom"]),
        helper.make_node("Div", ["sq_sum", "denom"], ["var"]),
        helper.make_node("Sqrt", ["var"], ["std_raw"]),
        helper.make_node("Add", ["std_raw", "std_guard"], ["std"]),
        helper.make_node("Div", ["centred_valid", "std"], ["features"]),
    ]
    inits.append(const("const_two", 2, np.int64))
    graph = helper.make_graph(
        nodes, "nemo128",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch", "samples"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", N_MELS, "frames"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["batch"])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="quorril-tools")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


if __name__ == "__main__":
    import argparse
    import onnx
    ap = argparse.ArgumentParser()
    ap.add_argument("out", help="path of nemo128.onnx to write")
    onnx.save(build_graph(), ap.parse_args().out)
