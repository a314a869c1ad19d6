#!/usr/bin/python3
"""The demo speech model: a small conformer encoder with 8x time subsampling
(one frame per 80 ms), an LSTM prediction network and a joint network that
scores the vocabulary (blank last) followed by durations 0 to 4."""
import math

import torch
from torch import nn

DURATIONS = [0, 1, 2, 3, 4]


def sub_lengths(lengths):
    """Frames after the three stride-2 stages (kernel 3, padding 1)."""
    for _ in range(3):
        lengths = torch.div(lengths - 1, 2, rounding_mode="floor") + 1
    return lengths


def time_mask(lengths, frames):
    return torch.arange(frames, device=lengths.device)[None, :] < lengths[:, None]


class Subsampling(nn.Module):
    """Three stride-2 1-D convolutions over time (features as channels)."""

    def __init__(self, feats, channels, d_model):
        super().__init__()
        self.convs = nn.ModuleList([nn.Conv1d(feats, channels, 3, stride=2, padding=1),
                                    nn.Conv1d(channels, channels, 3, stride=2, padding=1),
                                    nn.Conv1d(channels, d_model, 3, stride=2, padding=1)])

    def forward(self, x, lengths):  # x [B, F, T]
        lens = lengths
        for i, conv in enumerate(self.convs):
            x = conv(x)
            if i < 2:
                x = torch.relu(x)
            lens = torch.div(lens - 1, 2, rounding_mode="floor") + 1
            x = x * time_mask(lens, x.shape[2])[:, None, :]
        return x.transpose(1, 2), lens


class FeedForward(nn.Module):
    def __init__(self, d, hidden, dropout):
        super().__init__()
        self.net = nn.Sequential(nn.LayerNorm(d), nn.Linear(d, hidden), nn.SiLU(), nn.Dropout(dropout),
                                 nn.Linear(hidden, d), nn.Dropout(dropout))

    def forward(self, x):
        return self.net(x)


class SelfAttention(nn.Module):
    def __init__(self, d, heads, dropout):
        super().__init__()
        self.norm = nn.LayerNorm(d)
        self.qkv = nn.Linear(d, 3 * d)
        self.proj = nn.Linear(d, d)
        self.heads = heads
        self.drop = nn.Dropout(dropout)

    def forward(self, x, mask):  # mask [B, T] true = valid
        b, t, d = x.shape
        q, k, v = self.qkv(self.norm(x)).view(b, t, 3, self.heads, d // self.heads).permute(2, 0, 3, 1, 4)
        scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(d // self.heads)
        scores = scores.masked_fill(~mask[:, None, None, :], -1e4)
        att = self.drop(torch.softmax(scores, dim=-1))
        out = torch.matmul(att, v).transpose(1, 2).reshape(b, t, d)
        return self.drop(self.proj(out))


class ConvModule(nn.Module):
    def __init__(self, d, kernel, dropout):
        super().__init__()
        self.norm = nn.LayerNorm(d)
        self.pw1 = nn.Conv1d(d, 2 * d, 1)
        self.dw = nn.Conv1d(d, d, kernel, padding=kernel // 2, groups=d)
        self.norm2 = nn.LayerNorm(d)
        self.pw2 = nn.Conv1d(d, d, 1)
        self.drop = nn.Dropout(dropout)

    def forward(self, x, mask):
        y = self.norm(x).transpose(1, 2)
        y = nn.functional.glu(self.pw1(y), dim=1)
        y = y * mask[:, None, :]
        y = self.dw(y).transpose(1, 2)
        y = nn.functional.silu(self.norm2(y)).transpose(1, 2)
        return self.drop(self.pw2(y).transpose(1, 2))


class ConformerBlock(nn.Module):
    def __init__(self, d, heads, ff, kernel, dropout):
        super().__init__()
        self.ff1 = FeedForward(d, ff, dropout)
        self.att = SelfAttention(d, heads, dropout)
        self.conv = ConvModule(d, kernel, dropout)
        self.ff2 = FeedForward(d, ff, dropout)
        self.norm = nn.LayerNorm(d)

    def forward(self, x, mask):
        x = x + 0.5 * self.ff1(x)
        x = x + self.att(x, mask)
        x = x + self.conv(x, mask)
        x = x + 0.5 * self.ff2(x)
        return self.norm(x)


class Encoder(nn.Module):
    def __init__(self, feats=128, d=144, layers=6, heads=4, ff=576, kernel=15, channels=256, dropout=0.1):
        super().__init__()
        self.sub = Subsampling(feats, channels, d)
        self.blocks = nn.ModuleList(ConformerBlock(d, heads, ff, kernel, dropout) for _ in range(layers))
        self.d = d
        self.drop = nn.Dropout(dropout)

    def positions(self, frames, device):
        pos = torch.arange(frames, device=device, dtype=torch.float32)[:, None]
        div = torch.exp(torch.arange(0, self.d, 2, device=device, dtype=torch.float32) * (-math.log(10000.0) / self.d))
        pe = torch.stack([torch.sin(pos * div), torch.cos(pos * div)], dim=2).reshape(frames, self.d)
        return pe

    def forward(self, features, lengths):
        """features [B, F, T], lengths [B] -> outputs [B, D, T'], lengths [B]."""
        x, lens = self.sub(features, lengths)
        mask = time_mask(lens, x.shape[1])
        x = self.drop(x + self.positions(x.shape[1], x.device)[None])
        for block in self.blocks:
            x = block(x, mask)
        return x.transpose(1, 2), lens


class Predictor(nn.Module):
    def __init__(self, vocab, hidden=256, layers=2, dropout=0.1):
        super().__init__()
        self.embed = nn.Embedding(vocab, hidden)
        self.lstm = nn.LSTM(hidden, hidden, layers, batch_first=True, dropout=dropout)
        self.layers = layers
        self.hidden = hidden
        self.drop = nn.Dropout(dropout)

    def forward(self, tokens, state=None):
        out, state = self.lstm(self.drop(self.embed(tokens)), state)
        return out, state


class Joint(nn.Module):
    def __init__(self, d_enc, d_pred, hidden, outputs):
        super().__init__()
        self.enc = nn.Linear(d_enc, hidden)
        self.pred = nn.Linear(d_pred, hidden)
        self.out = nn.Linear(hidden, outputs)

    def forward(self, enc, pred):  # enc [B, T, D], pred [B, U, H] -> [B, T, U, outputs]
        return self.out(torch.relu(self.enc(enc)[:, :, None, :] + self.pred(pred)[:, None, :, :]))


class Transducer(nn.Module):
    def __init__(self, vocab_with_blank, **encoder_args):
        super().__init__()
        self.blank = vocab_with_blank - 1
        self.encoder = Encoder(**encoder_args)
        self.predictor = Predictor(vocab_with_blank)
        self.joint = Joint(self.encoder.d, self.predictor.hidden, 192, vocab_with_blank + len(DURATIONS))

    def forward(self, features, feature_lens, targets):
        enc, enc_lens = self.encoder(features, feature_lens)
        start = torch.full((targets.shape[0], 1), self.blank, dtype=torch.long, device=targets.device)
        pred, _ = self.predictor(torch.cat([start, targets], dim=1))
        return self.joint(enc.transpose(1, 2), pred), enc_lens


def greedy_decode(model, enc, length, max_symbols=10):
    """Greedy token-and-duration decoding of one item; enc [D, T]. Returns ids."""
    blank = model.blank
    vocab = blank + 1
    h = None
    token = torch.tensor([[blank]])
    pred, h_new = model.predictor(token, h)
    ids = []
    t, symbols = 0, 0
    enc_proj = model.joint.enc(enc.transpose(0, 1))
    while t < length:
        logits = model.joint.out(torch.relu(enc_proj[t] + model.joint.pred(pred[0, 0])))
        k = int(torch.argmax(logits[:vocab]))
        d = DURATIONS[int(torch.argmax(logits[vocab:]))]
        if k != blank:
            ids.append(k)
            h = h_new
            symbols += 1
            pred, h_new = model.predictor(torch.tensor([[k]]), h)
        if d > 0:
            t += d
            symbols = 0
        elif k == blank or symbols >= max_symbols:
            t += 1
            symbols = 0
    return ids


def encoder_layers(names):
    """The number of conformer blocks that parameter names (the keys of a
    state dict, or module paths) name."""
    blocks = {int(k.split(".")[2]) for k in names if k.startswith("encoder.blocks.")}
    return max(blocks) + 1


# The last layer of each residual branch of a conformer block.
_BRANCH_OUTPUTS = ("ff1.net.4", "att.proj", "conv.pw2", "ff2.net.4")


def deepen(state, after, seed=0):
    """A state dict with a new conformer block after each block of `after`
    (indices into the given blocks), that computes what `state` computes.

    The new block's residual branches end in zeros, so it passes its input on
    to its final norm. It takes over the final norm of the block before it,
    whose own becomes plain normalisation (no scale, no shift): normalising
    what is already normalised changes it only by the norm's epsilon. Its
    other weights start as a new block's would, drawn with `seed`."""
    layers = encoder_layers(state)
    if not after or any(not 0 <= i < layers for i in after) or len(set(after)) != len(after):
        raise ValueError(f"blocks to add after must be distinct, of 0 to {layers - 1}: {after}")
    torch.manual_seed(seed)
    vocab = state["predictor.embed.weight"].shape[0]
    fresh = Transducer(vocab, layers=1).state_dict()
    new_block = {k[len("encoder.blocks.0."):]: v for k, v in fresh.items() if k.startswith("encoder.blocks.0.")}
    for name in _BRANCH_OUTPUTS:
        new_block[name + ".weight"] = torch.zeros_like(new_block[name + ".weight"])
        new_block[name + ".bias"] = torch.zeros_like(new_block[name + ".bias"])
    out = {k: v for k, v in state.items() if not k.startswith("encoder.blocks.")}
    target = 0
    for i in range(layers):
        own = {k[len(f"encoder.blocks.{i}."):]: v for k, v in state.items()
               if k.startswith(f"encoder.blocks.{i}.")}
        if i in after:
            added = dict(new_block)
            added["norm.weight"], added["norm.bias"] = own["norm.weight"], own["norm.bias"]
            own = dict(own)
            own["norm.weight"] = torch.ones_like(own["norm.weight"])
            own["norm.bias"] = torch.zeros_like(own["norm.bias"])
        for k, v in own.items():
            out[f"encoder.blocks.{target}.{k}"] = v
        target += 1
        if i in after:
            for k, v in added.items():
                out[f"encoder.blocks.{target}.{k}"] = v.to(own["norm.weight"].dtype)
            target += 1
    return out
