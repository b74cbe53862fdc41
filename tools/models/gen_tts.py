"""A tiny speech-synthesis set whose output a test can predict.

    tts_config.json        24000 Hz, speaker size 4, default voice zipvoice_american_female,
                           8 phonemes per run
    voices/<id>.bin        zipvoice_american_female: speaker [0.5, 0, 0, 0]; quiet: [0.25, 0, 0, 0]
    synthesizer.ort        phoneme_ids int64 [1,P], speaker float [1,K] -> audio float [1,S]:
                           per phoneme id, 50 ms (1200 samples) of a sine at 200 + 20 * id Hz,
                           starting at phase 0, times speaker[0]
    clone_encoder.ort      audio float [1,N] (16 kHz), prompt_phoneme_ids int64 [1,Q] ->
                           speaker [1,K] = [RMS of the audio, 0, 0, 0]
    g2p/en/graphemes.bin   0 "<blank>", 1 "▁", 2-27 "a".."z", 28 "'"
    g2p/en/phonemes.bin    0 "<blank>", then one symbol per letter: id = letter index + 1
                           (a 1 "æ", b 2 "b", c 3 "tʃ", ..., z 26 "z")
    g2p/en/g2p.ort         grapheme_ids int64 [1,G] -> phoneme_logits float [1,G,27]: each
                           letter's own phoneme, the gap and "'" the blank

Broken models for the loader's checks, in bad/: synthesizer_wrong_name (output "wave"),
synthesizer_rank3 (audio [1,1,S]), synthesizer_nan (NaN audio), synthesizer_long (3 s per
phoneme), g2p_wrong_vocabulary (logits [1,G,5]).
"""
import json
import math
import os
import struct

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import modelkit
import tokenizer_bin

RATE = 24000
SPEAKER = 4
SAMPLES_PER_PHONEME = RATE // 20  # 50 ms
PHONEME_SYMBOLS = ["æ", "b", "tʃ", "d", "ɛ", "f", "ɡ", "h", "ɪ", "dʒ", "k", "l", "m", "n", "ɔ", "p",
                   "kw", "ɹ", "s", "t", "ʊ", "v", "w", "ks", "j", "z"]
VOCABULARY = 1 + len(PHONEME_SYMBOLS)

args = modelkit.parse_args()


def path(*parts):
    full = os.path.join(args.out, *parts)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    return full


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def synthesizer(name, output="audio", seconds_per_phoneme=0.05, rank3=False, nan=False):
    samples = int(RATE * seconds_per_phoneme)
    phases = (2 * math.pi * np.arange(samples) / RATE).astype(np.float32).reshape(1, 1, samples)
    nodes = [
        helper.make_node("Cast", ["phoneme_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "twenty"], ["steps"]),
        helper.make_node("Add", ["steps", "two_hundred"], ["hz"]),
        helper.make_node("Unsqueeze", ["hz", "axis2"], ["hz3"]),
        helper.make_node("Mul", ["hz3", "phases"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        helper.make_node("Gather", ["speaker", "zero_index"], ["level"], axis=1),
        helper.make_node("Reshape", ["level", "level_shape"], ["level3"]),
        helper.make_node("Mul", ["wave", "level3"], ["scaled"]),
    ]
    last = "scaled"
    if nan:
        nodes.append(helper.make_node("Mul", [last, "nan"], ["poisoned"]))
        last = "poisoned"
    out_shape = [1, 1, -1] if rank3 else [1, -1]
    nodes.append(helper.make_node("Reshape", [last, "out_shape"], [output]))
    graph = helper.make_graph(
        nodes, "synthesizer",
        [helper.make_tensor_value_info("phoneme_ids", TensorProto.INT64, [1, "P"]),
         helper.make_tensor_value_info("speaker", TensorProto.FLOAT, [1, SPEAKER])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, 1, "S"] if rank3 else [1, "S"])],
        initializer=[
            const("twenty", np.float32(20)), const("two_hundred", np.float32(200)),
            const("axis2", np.array([2], dtype=np.int64)), const("phases", phases),
            const("zero_index", np.int64(0)), const("level_shape", np.array([1, 1, 1], dtype=np.int64)),
            const("out_shape", np.array(out_shape, dtype=np.int64)),
        ] + ([const("nan", np.float32("nan"))] if nan else []))
    modelkit.save(modelkit.make_model(graph), args, name)


def clone_encoder(name):
    nodes = [
        helper.make_node("Mul", ["audio", "audio"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Sqrt", ["mean"], ["rms"]),
        helper.make_node("ReduceSum", ["prompt_phoneme_ids"], ["prompt_sum"], keepdims=1),
        helper.make_node("Cast", ["prompt_sum"], ["prompt_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["prompt_f", "zero"], ["prompt_zero"]),
        helper.make_node("Add", ["rms", "prompt_zero"], ["level"]),
        helper.make_node("Concat", ["level", "rest"], ["speaker"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "clone_encoder",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info("prompt_phoneme_ids", TensorProto.INT64, [1, "Q"])],
        [helper.make_tensor_value_info("speaker", TensorProto.FLOAT, [1, SPEAKER])],
        initializer=[const("zero", np.float32(0)), const("rest", np.zeros((1, SPEAKER - 1), dtype=np.float32))])
    modelkit.save(modelkit.make_model(graph), args, name)


def g2p(name, vocabulary=VOCABULARY):
    # Rows by grapheme id: blank, gap, a..z, apostrophe. Letter k (0-based) -> phoneme k + 1.
    table = np.zeros((29, vocabulary), dtype=np.float32)
    table[0, 0] = table[1, 0] = table[28, 0] = 10
    for k in range(26):
        table[2 + k, (k + 1) % vocabulary] = 10
    graph = helper.make_graph(
        [helper.make_node("Gather", ["table", "grapheme_ids"], ["phoneme_logits"], axis=0)],
        "g2p",
        [helper.make_tensor_value_info("grapheme_ids", TensorProto.INT64, [1, "G"])],
        [helper.make_tensor_value_info("phoneme_logits", TensorProto.FLOAT, [1, "G", vocabulary])],
        initializer=[const("table", table)])
    modelkit.save(modelkit.make_model(graph), args, name)


with open(path("tts_config.json"), "w") as f:
    json.dump({"sample_rate": RATE, "speaker_size": SPEAKER, "default_voice": "zipvoice_american_female",
               "phonemes_per_run": 8}, f)
for voice, level in (("zipvoice_american_female", 0.5), ("quiet", 0.25)):
    with open(path("voices", voice + ".bin"), "wb") as f:
        f.write(struct.pack("<4f", level, 0, 0, 0))
tokenizer_bin.write_tokenizer_bin(
    path("g2p", "en", "graphemes.bin"), special_tokens=["<blank>"],
    vocabulary=[tokenizer_bin.SPACE_MARKER] + [chr(ord("a") + k) for k in range(26)] + ["'"], byte_block=False)
tokenizer_bin.write_tokenizer_bin(
    path("g2p", "en", "phonemes.bin"), special_tokens=["<blank>"], vocabulary=PHONEME_SYMBOLS, byte_block=False)

os.makedirs(os.path.join(args.out, "bad"), exist_ok=True)
synthesizer("synthesizer")
clone_encoder("clone_encoder")
g2p("g2p/en/g2p")
synthesizer("bad/synthesizer_wrong_name", output="wave_out")
synthesizer("bad/synthesizer_rank3", rank3=True)
synthesizer("bad/synthesizer_nan", nan=True)
synthesizer("bad/synthesizer_long", seconds_per_phoneme=3)
g2p("bad/g2p_wrong_vocabulary", vocabulary=5)
