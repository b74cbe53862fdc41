"""A tiny but complete streaming model set with outputs that tests can predict.

Written into --out:
  streaming_config.json, frontend.ort, encoder.ort, adapter.ort, cross_kv.ort,
  decoder_kv.ort, decoder_kv_with_attention.ort, tokenizer.bin   the main set
  split/        the same set with the frontend as frontend.model.ort + frontend.weights.ort
  faulty/       single model files whose outputs do not match the configuration
                (decoder_fails_late: from the fourth position on)

What the set does (streaming_graphs.py has the details):
  frontend  one feature frame per whole 320 samples of a chunk:
            [frame index, mean of the frame's samples, frontend calls so far, 0.5]
            (0.75 in the last column for the split frontend)
  encoder   identity;  adapter: column 2 becomes pos_offset + row (equal to column 0)
  decoder   emits SCRIPT[p] at position p while p < min(memory frames // 8, len(SCRIPT)),
            then the end token. At position 1 "▁whirled" trails "▁world" by 1.0, so a
            key-term boost of 2.0 flips it.
  attention cross_attentions.<layer>: 1.0 over frames [8p, 8p + 8) for position p.
"""
import os
import shutil
import types

import numpy as np

import modelkit
import streaming_graphs as g
import tokenizer_bin

MARK = tokenizer_bin.SPACE_MARKER
SPECIALS = ["<pad>", "<s>", "</s>"]
WORDS = [MARK + "hello", MARK + "world", MARK + "from", MARK + "lark", "spur",
         MARK + "whirled", MARK + "Acme", MARK + "Cloud"]
SCRIPT = [MARK + "hello", MARK + "world", MARK + "from", MARK + "lark", "spur"]
NEAR_TIE = (1, MARK + "whirled", 9.0)  # position, token, logit (the scripted token has 10.0)


def word_pieces():
    """Each word with all its prefixes: byte-pair encoding only merges into known tokens."""
    pieces = []
    for word in WORDS:
        for end in range(2, len(word) + 1):
            if word[:end] not in pieces:
                pieces.append(word[:end])
    return pieces


def logits_table(tokens, eos):
    ids = {t: i for i, t in enumerate(tokens)}
    table = np.zeros((len(SCRIPT) + 1, len(tokens)), dtype=np.float32)
    for p, word in enumerate(SCRIPT):
        table[p, ids[word.encode()]] = 10.0
    p, word, score = NEAR_TIE
    table[p, ids[word.encode()]] = score
    table[len(SCRIPT), eos] = 10.0
    return table


def main():
    args = modelkit.parse_args()
    tokens = tokenizer_bin.build_vocabulary(word_pieces(), SPECIALS)
    cfg = {
        "encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 4,
        "vocab_size": len(tokens), "bos_id": 1, "eos_id": 2, "frame_len": 320,
        "total_lookahead": 2, "d_model_frontend": 3, "c1": 2, "c2": 1, "max_seq_len": 448,
    }
    out = args.out
    with open(os.path.join(out, "streaming_config.json"), "w") as f:
        f.write("{\n" + ",\n".join('  "%s": %d' % kv for kv in cfg.items()) + "\n}\n")
    tokenizer_bin.write_tokenizer_bin(os.path.join(out, "tokenizer.bin"), word_pieces(), SPECIALS)
    table = logits_table(tokens, cfg["eos_id"])

    def save(graph, name, folder=out):
        os.makedirs(folder, exist_ok=True)
        target = types.SimpleNamespace(out=folder, ort_convert=args.ort_convert)
        modelkit.save(modelkit.make_model(graph), target, name)

    save(g.frontend(cfg), "frontend")
    save(g.encoder(cfg), "encoder")
    save(g.adapter(cfg), "adapter")
    save(g.cross_kv(cfg), "cross_kv")
    save(g.decoder(cfg, table), "decoder_kv")
    save(g.decoder(cfg, table, attention=True), "decoder_kv_with_attention")

    split = os.path.join(out, "split")
    save(g.frontend(cfg, split=True), "frontend.model", split)
    save(g.frontend_weights(), "frontend.weights", split)
    for name in ["streaming_config.json", "tokenizer.bin", "encoder.ort", "adapter.ort",
                 "cross_kv.ort", "decoder_kv.ort"]:
        shutil.copy(os.path.join(out, name), os.path.join(split, name))

    faulty = os.path.join(out, "faulty")
    save(g.frontend_weights(first_int64=True), "frontend_weights_int64", faulty)
    save(g.frontend(cfg, feature_width=3), "frontend_narrow_features", faulty)
    save(g.frontend(cfg, conv1_rows=1), "frontend_short_carry", faulty)
    save(g.encoder(cfg, one_row=True), "encoder_one_row", faulty)
    save(g.adapter(cfg, width=3), "adapter_narrow", faulty)
    save(g.cross_kv(cfg, four_d=True), "cross_kv_4d", faulty)
    save(g.cross_kv(cfg, head_dim=3), "cross_kv_short", faulty)
    save(g.decoder(cfg, table, logits_width=cfg["vocab_size"] - 1), "decoder_short_logits", faulty)
    save(g.decoder(cfg, table, cache_head_dim=3), "decoder_short_cache", faulty)
    save(g.decoder(cfg, table, failing_from=3), "decoder_fails_late", faulty)


main()
