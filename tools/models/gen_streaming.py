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

import numpy as np

import modelkit
import streaming_graphs as g

MARK = "\u2581"
SPECIALS = ["<pad>", "<s>", "</s>"]
WORDS = [MARK + "hello", MARK + "world", MARK + "from", MARK + "lark", "spur",
         MARK + "whirled", MARK + "Acme", MARK + "Cloud"]
SCRIPT = [MARK + "hello", MARK + "world", MARK + "from", MARK + "lark", "spur"]
NEAR_TIE = (1, MARK + "whirled", 9.0)  # position, token, logit (the scripted token has 10.0)


def vocabulary():
    tokens = [s.encode() for s in SPECIALS] + [bytes([b]) for b in range(256)]
    for word in WORDS:
        # Byte-pair encoding only merges into known tokens, so every prefix is a token.
        for end in range(2, len(word) + 1):
            piece = word[:end].encode()
            if piece not in tokens:
                tokens.append(piece)
    return tokens


def write_tokenizer(path, tokens):
    with open(path, "wb") as f:
        for t in tokens:
            if len(t) < 128:
                f.write(bytes([len(t)]))
            else:
                f.write(bytes([128 + len(t) % 128, len(t) // 128]))
            f.write(t)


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
    tokens = vocabulary()
    cfg = {
        "encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 4,
        "vocab_size": len(tokens), "bos_id": 1, "eos_id": 2, "frame_len": 320,
        "total_lookahead": 2, "d_model_frontend": 3, "c1": 2, "c2": 1, "max_seq_len": 448,
    }
    out = args.out
    with open(os.path.join(out, "streaming_config.json"), "w") as f:
        f.write("{\n" + ",\n".join('  "%s": %d' % kv for kv in cfg.items()) + "\n}\n")
    write_tokenizer(os.path.join(out, "tokenizer.bin"), tokens)
    table = logits_table(tokens, cfg["eos_id"])

    def save(graph, name, folder=out):
        sub = argparse_for(folder)
        modelkit.save(modelkit.make_model(graph), sub, name)

    def argparse_for(folder):
        os.makedirs(folder, exist_ok=True)
        return type("Args", (), {"out": folder, "ort_convert": args.ort_convert})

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
