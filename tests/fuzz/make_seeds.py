#!/usr/bin/env python3
"""Writes the seed corpus: one small input per problem shape worth starting from.

The target reads its header from the end of the input (shape flags, n_obs,
n_pred, a generator seed, then ridge, value profile and scale); once those
bytes are used up, values come from the seeded generator. So each seed is a
few bytes that pick a problem, and the fuzzer mutates from there.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# (name, n_obs, n_pred, normalize, absolute_kappa, progress, ridge, profile, scale)
SEEDS = [
    ("tiny-two-obs", 2, 1, 0, 0, 1, 11, 0, 0),
    ("one-obs-invalid", 1, 3, 1, 0, 1, 11, 0, 0),
    ("zero-columns", 10, 0, 0, 0, 1, 11, 0, 0),
    ("ties-small", 7, 3, 0, 1, 1, 11, 1, 0),
    ("ties-normalized", 12, 5, 1, 0, 1, 0, 1, 1),
    ("well-scaled-24", 20, 24, 0, 0, 1, 11, 0, 1),
    ("well-scaled-25", 20, 25, 0, 0, 1, 11, 0, 2),
    ("well-scaled-26", 20, 26, 1, 1, 1, 11, 0, 0),
    ("well-scaled-60", 16, 60, 0, 0, 1, 11, 0, 3),
    ("normalized-60", 16, 60, 1, 0, 1, 6, 0, 0),
    ("normalized-ridge-huge", 9, 8, 1, 0, 1, 7, 0, 0),
    ("ridge-negative-zero", 9, 4, 1, 0, 1, 0, 0, 0),
    ("ridge-tiny-negative", 9, 4, 1, 0, 1, 1, 0, 0),
    ("ridge-nan", 9, 4, 1, 0, 1, 2, 0, 0),
    ("ridge-inf", 9, 4, 0, 0, 1, 3, 0, 0),
    ("ridge-denormal", 9, 4, 1, 1, 1, 5, 2, 0),
    ("extreme-finite", 30, 6, 0, 0, 1, 11, 2, 5),
    ("extreme-normalized", 30, 6, 1, 1, 1, 11, 2, 4),
    ("anything-30", 30, 30, 0, 0, 1, 11, 3, 0),
    ("anything-normalized-55", 25, 55, 1, 0, 1, 11, 3, 1),
    ("largest", 64, 60, 1, 1, 1, 11, 0, 0),
    ("no-progress", 12, 50, 0, 0, 0, 11, 0, 0),
]


def seed_bytes(n_obs, n_pred, normalize, absolute_kappa, progress, ridge, profile, scale, salt):
    shape = (normalize and 1) | (absolute_kappa and 4) | (0 if progress else 8)
    head = bytes([scale, profile, ridge])
    generator_seed = struct.pack("<Q", 0x9E3779B97F4A7C15 * (salt + 1) % 2**64)
    return head + generator_seed + bytes([n_pred + 2, n_obs + 2, shape])


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for salt, (name, *fields) in enumerate(SEEDS):
        with open(os.path.join(corpus, name), "wb") as out:
            out.write(seed_bytes(*fields, salt))
    # Null pointers: shape's high nibble all ones asks for a nulls byte.
    with open(os.path.join(corpus, "null-pointers"), "wb") as out:
        out.write(bytes([11, 0, 0]) + bytes(8) + bytes([5, 5, 10 + 2, 0xF1]))


if __name__ == "__main__":
    main()
