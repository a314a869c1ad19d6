#!/usr/bin/python3
"""Token-and-duration transducer loss.

The joint network scores, for every encoder frame t and every number u of
labels already emitted, the next token (vocabulary with the blank as its last
entry) and, separately, how many frames to advance (one score per entry of
`durations`). Both parts are normalised with their own log-softmax.

Lattice states are (t, u) with 0 <= t < T. From (t, u):
  - the label y[u] with duration d leads to (t + d, u + 1) when t + d < T;
  - the blank with duration d >= 1 leads to (t + d, u) when t + d < T, and
    ends the sequence when u = U and t + d = T exactly.
A blank of duration 0 is not a path. The loss is minus the log of the summed
probability of all paths from (0, 0) to the end.

The forward variables are computed frame by frame: all moves with d >= 1 into
frame t come from earlier frames and are summed at once over u; the chain of
duration-0 labels inside frame t is a linear recurrence over u, solved with a
cumulative sum and a cumulative log-sum-exp. The lattice runs in float64.
(Normalisation happens in the joint's own precision; the tests use float64.)
"""
import torch

NEG = -1.0e30


def tdt_loss(joint, targets, frame_lens, target_lens, blank, durations):
    """Returns the negative log-likelihood of each batch item, shape [B].

    joint:       [B, T, U + 1, V + len(durations)] raw scores; V counts the blank.
    targets:     [B, U] label ids (padding past target_lens is ignored).
    frame_lens:  [B] valid frames, 1 <= frame_lens <= T.
    target_lens: [B] valid labels, 0 <= target_lens <= U.
    blank:       id of the blank, V - 1.
    durations:   list of advances, e.g. [0, 1, 2, 3, 4].
    """
    batch, frames, states_u, width = joint.shape
    vocab = width - len(durations)
    # Only the scores the lattice needs are gathered; they go to float64 there.
    tok = torch.log_softmax(joint[..., :vocab], dim=-1)
    dur = torch.log_softmax(joint[..., vocab:], dim=-1).double()
    labels = torch.nn.functional.pad(targets.long(), (0, 1), value=0)[:, None, :, None]
    emit = tok.gather(3, labels.expand(batch, frames, states_u, 1)).squeeze(3).double()
    blank_lp = tok[..., blank].double()

    neg_col = torch.full((batch, 1), NEG, dtype=torch.float64, device=joint.device)
    start = torch.full((batch, states_u), NEG, dtype=torch.float64, device=joint.device)
    start[:, 0] = 0.0
    zero_index = durations.index(0) if 0 in durations else None
    alphas = []
    for t in range(frames):
        parts = [start] if t == 0 else []
        for i, d in enumerate(durations):
            if d < 1 or t - d < 0:
                continue
            a = alphas[t - d]
            parts.append(a + blank_lp[:, t - d] + dur[:, t - d, :, i])
            moved = a + emit[:, t - d] + dur[:, t - d, :, i]
            parts.append(torch.cat([neg_col, moved[:, :-1]], dim=1))
        base = torch.logsumexp(torch.stack(parts), dim=0) if len(parts) > 1 else parts[0]
        if zero_index is not None and states_u > 1:
            step = emit[:, t, :-1] + dur[:, t, :-1, zero_index]
            prefix = torch.cat([torch.zeros_like(neg_col), torch.cumsum(step, dim=1)], dim=1)
            base = prefix + torch.logcumsumexp(base - prefix, dim=1)
        alphas.append(base)
    alpha = torch.stack(alphas, dim=1)  # [B, T, U + 1]

    rows = torch.arange(batch, device=joint.device)
    ends = []
    for i, d in enumerate(durations):
        if d < 1:
            continue
        t_from = frame_lens.long() - d
        ok = t_from >= 0
        tf = t_from.clamp(min=0)
        u = target_lens.long()
        term = alpha[rows, tf, u] + blank_lp[rows, tf, u] + dur[rows, tf, u, i]
        ends.append(torch.where(ok, term, torch.full_like(term, NEG)))
    return -torch.logsumexp(torch.stack(ends), dim=0)
