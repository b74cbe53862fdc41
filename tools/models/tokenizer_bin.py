"""Writer of the "tokenizer.bin" vocabulary format, for the test-model generators.

The file is a sequence of entries with no header: entry k is token id k. An entry is its
length followed by that many bytes; a length below 128 is one byte, a longer one (up to
32767) is two bytes: 128 + (length % 128), then length // 128.

Ids are laid out as: the special tokens, then (unless byte_block is False) the 256
single-byte tokens 0x00..0xFF, then each merge's result in rank order (a merge (a, b)
adds the token a + b; the lower id merges first), then any further vocabulary entries.
"""
import os

SPACE_MARKER = "\u2581"  # stands for a space inside tokens


def _as_bytes(token):
    return token if isinstance(token, (bytes, bytearray)) else str(token).encode("utf-8")


def encode_entry(token):
    data = _as_bytes(token)
    length = len(data)
    if length > 32767:
        raise ValueError("token of %d bytes is longer than 32767" % length)
    if length < 128:
        return bytes([length]) + data
    return bytes([128 + length % 128, length // 128]) + data


def build_vocabulary(vocabulary=(), special_tokens=(), merges=(), byte_block=True):
    """Returns the list of token byte strings in id order."""
    tokens = [_as_bytes(t) for t in special_tokens]
    if byte_block:
        tokens += [bytes([b]) for b in range(256)]
    tokens += [_as_bytes(a) + _as_bytes(b) for a, b in merges]
    tokens += [_as_bytes(t) for t in vocabulary]
    return tokens


def write_tokenizer_bin(path, vocabulary=(), special_tokens=(), merges=(), byte_block=True):
    """Writes the vocabulary to `path` and returns its tokens (bytes) in id order."""
    tokens = build_vocabulary(vocabulary, special_tokens, merges, byte_block)
    if not tokens:
        raise ValueError("a tokenizer needs at least one token")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as out:
        for token in tokens:
            out.write(encode_entry(token))
    return tokens
