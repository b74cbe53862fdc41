"""A sentence-embedding model set whose vectors a test can compute by hand.

    tokenizer.bin        ids 0-3 "<pad>", "<eos>", "<bos>", "<unk>"; ids 4-259 the bytes
                         0x00..0xFF; then merges that spell each word of WORDS behind the
                         space marker ("▁yes", "▁no", "▁please", ...), intermediate pieces
                         included ("▁y", "▁ye", "▁yes")
    model_q4.ort         input_ids, attention_mask int64 [1, T] -> sentence_embedding
    model_quantized.ort  float [1, V], V the vocabulary size: the mean of the one-hot rows
                         of the ids under the mask, so a text's vector is its token counts
                         divided by its token count, and the cosine of two texts made of
                         whole words is the cosine of their word counts

Beside it, folders of models that break the contract, each with the same tokenizer:

    bad_rank/     the output has rank 3 ([1, 1, V])
    empty/        the output has no values ([1, 0])
    not_finite/   every value is NaN
    wrong_inputs/ the input is named "ids" instead of "input_ids"
"""
import os
import shutil

from onnx import TensorProto, helper

import modelkit
import tokenizer_bin

M = tokenizer_bin.SPACE_MARKER
SPECIAL = ["<pad>", "<eos>", "<bos>", "<unk>"]
WORDS = [
    "yes", "yeah", "yep", "no", "nope", "please", "sure", "okay", "correct", "stop",
    "cancel", "start", "over", "order", "pizza", "coffee", "tea", "red", "blue", "green",
    "weather", "time", "what", "the", "is", "hello", "large", "small",
]


def spelling_merges(words):
    """The merges that build "▁" + word one character at a time, each piece once."""
    merges = []
    seen = set()
    for word in words:
        piece = M
        for ch in word:
            if piece + ch not in seen:
                seen.add(piece + ch)
                merges.append((piece, ch))
            piece += ch
    return merges


def embedding_graph(vocab_size, ids_name="input_ids", fault=None):
    nodes = [
        # [1, T] ids -> [1, T, V] one-hot rows.
        helper.make_node("OneHot", [ids_name, "depth", "one_hot_values"], ["rows"], axis=-1),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "axis2"], ["mask3"]),
        helper.make_node("Mul", ["rows", "mask3"], ["kept"]),
        helper.make_node("ReduceSum", ["kept", "axis1"], ["counts"], keepdims=0),
        helper.make_node("ReduceSum", ["mask_f", "axis1"], ["length"], keepdims=1),
        helper.make_node("Max", ["length", "one"], ["length_at_least_one"]),
    ]
    out_shape = [1, vocab_size]
    if fault is None or fault == "wrong_inputs":
        nodes.append(helper.make_node("Div", ["counts", "length_at_least_one"], ["sentence_embedding"]))
    elif fault == "bad_rank":
        nodes.append(helper.make_node("Div", ["counts", "length_at_least_one"], ["mean"]))
        nodes.append(helper.make_node("Unsqueeze", ["mean", "axis1"], ["sentence_embedding"]))
        out_shape = [1, 1, vocab_size]
    elif fault == "empty":
        nodes.append(helper.make_node("Div", ["counts", "length_at_least_one"], ["mean"]))
        nodes.append(helper.make_node("Slice", ["mean", "zero", "zero", "axis1"], ["sentence_embedding"]))
        out_shape = [1, 0]
    elif fault == "not_finite":
        nodes.append(helper.make_node("Div", ["counts", "length_at_least_one"], ["mean"]))
        nodes.append(helper.make_node("Mul", ["mean", "nan"], ["sentence_embedding"]))
    else:
        raise ValueError(fault)
    constants = [
        helper.make_tensor("depth", TensorProto.INT64, [1], [vocab_size]),
        helper.make_tensor("one_hot_values", TensorProto.FLOAT, [2], [0.0, 1.0]),
        helper.make_tensor("axis1", TensorProto.INT64, [1], [1]),
        helper.make_tensor("axis2", TensorProto.INT64, [1], [2]),
        helper.make_tensor("one", TensorProto.FLOAT, [], [1.0]),
        helper.make_tensor("zero", TensorProto.INT64, [1], [0]),
        helper.make_tensor("nan", TensorProto.FLOAT, [], [float("nan")]),
    ]
    used = {name for node in nodes for name in node.input}
    return helper.make_graph(
        nodes,
        "sentence_embedding",
        [
            helper.make_tensor_value_info(ids_name, TensorProto.INT64, [1, "t"]),
            helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "t"]),
        ],
        [helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, out_shape)],
        initializer=[c for c in constants if c.name in used],
    )


class Into:
    """modelkit.save's arguments for another output folder."""

    def __init__(self, args, folder):
        self.out = folder
        self.ort_convert = args.ort_convert
        os.makedirs(folder, exist_ok=True)


args = modelkit.parse_args()
tokens = tokenizer_bin.write_tokenizer_bin(
    os.path.join(args.out, "tokenizer.bin"), special_tokens=SPECIAL, merges=spelling_merges(WORDS))
vocab_size = len(tokens)

good = modelkit.make_model(embedding_graph(vocab_size))
modelkit.save(good, args, "model_q4")
modelkit.save(good, args, "model_quantized")

for fault in ["bad_rank", "empty", "not_finite", "wrong_inputs"]:
    into = Into(args, os.path.join(args.out, fault))
    ids_name = "ids" if fault == "wrong_inputs" else "input_ids"
    modelkit.save(modelkit.make_model(embedding_graph(vocab_size, ids_name, fault)), into, "model_q4")
    shutil.copyfile(os.path.join(args.out, "tokenizer.bin"), os.path.join(into.out, "tokenizer.bin"))
