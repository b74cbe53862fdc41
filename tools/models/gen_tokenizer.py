"""A small byte-pair vocabulary for the tokenizer tests: tokenizer.bin.

    ids 0-2     "<unk>", "<s>", "</s>"
    ids 3-258   the bytes 0x00..0xFF (byte 0x41 "A" is id 68)
    ids 259-    merges, lowest id first: "▁t", "▁th", "▁the", "he", "ll", "llo",
                "▁he", "▁hello", "é" (two UTF-8 bytes), then the word "▁world" spelt
                by its merges "▁w", "▁wo", "▁wor", "▁worl", "▁world"
    id 273      "<|" + 140 letters x + "|>", an entry written with a two-byte length
"""
import os

import modelkit
import tokenizer_bin

M = tokenizer_bin.SPACE_MARKER

args = modelkit.parse_args()
tokenizer_bin.write_tokenizer_bin(
    os.path.join(args.out, "tokenizer.bin"),
    special_tokens=["<unk>", "<s>", "</s>"],
    merges=[
        (M, "t"), (M + "t", "h"), (M + "th", "e"),
        ("h", "e"), ("l", "l"), ("ll", "o"),
        (M, "he"), (M + "he", "llo"),
        (b"\xc3", b"\xa9"),
        (M, "w"), (M + "w", "o"), (M + "wo", "r"), (M + "wor", "l"), (M + "worl", "d"),
    ],
    vocabulary=["<|" + "x" * 140 + "|>"],
)
