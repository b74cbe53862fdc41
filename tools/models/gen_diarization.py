"""Tiny diarization models whose answers a test can predict.

A synthetic speaker is a sine tone at the centre frequency of one mel bin of the
embedding filter bank (bins 15, 35 and 55 of 80 at 16 kHz), spoken in phrases
with pauses in between.

segmentation.ort   waveforms [1, 1, N] -> segmentation [1, F, 3]
    F = 1 + (N - 991) // 270 frames on the engine's receptive-field grid
    (0.0619375 s windows every 0.016875 s). Local speaker s is active (1.0) in a
    frame when the energy of band s (a Hann-windowed quadrature pair at speaker
    s's tone) is above that of a tone of amplitude 0.02, else 0.0.
segmentation_poison.ort   as above, but one frame short whenever some sample
    exceeds 0.99 in magnitude: a chunk holding such a sample fails with a
    changed output shape.
segmentation_rank2.ort    as segmentation.ort without the batch axis: [F, 3].

embedding.ort   fbank [1, T, 80], weights [1, W] -> embedding [1, 256]
    The weights are stretched to the T filter-bank frames (nearest), the
    filter bank is averaged under them and summed over groups of ten mel bins,
    a sharp softmax over the eight groups picks the group where the speaker's
    energy stands out, and a fixed random 8 x 256 projection (rows of length
    30) turns that group into the speaker's vector.
embedding_nan_below.ort   as embedding.ort, but all NaN for fewer than 10
    filter-bank frames (shortest finite input: 400 + 9 * 160 = 1840 samples).
embedding_short.ort       as embedding.ort with only 100 output values.
"""
import math

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import modelkit

SAMPLE_RATE = 16000
MEL_BINS = 80
SPEAKER_BINS = (15, 35, 55)
# The embedding looks at groups of ten mel bins; a speaker's tone sits in the middle of
# its group, so that its leakage into neighbouring bins stays inside the group.
BIN_GROUP = 10
WINDOW = 991  # 0.0619375 s
HOP = 270     # 0.016875 s
THRESHOLD_AMPLITUDE = 0.02
NAN_BELOW_FRAMES = 10
# A sharp softmax makes the bin where the speaker's energy stands out win outright,
# whatever else the chunk holds, so one speaker's vector is the same in every chunk.
SHARPNESS = 30.0
# Speaker vectors of about the length real embeddings have, so that the PLDA
# model's centring does not drown them.
EMBEDDING_NORM = 30.0


def mel(hz):
    return 1127.0 * math.log(1.0 + hz / 700.0)


def mel_bin_center_hz(b):
    low, high = mel(20.0), mel(SAMPLE_RATE / 2)
    delta = (high - low) / (MEL_BINS + 1)
    return 700.0 * (math.exp((low + (b + 1) * delta) / 1127.0) - 1.0)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def segmentation(args, name, variant=None):
    n = np.arange(WINDOW)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / (WINDOW - 1))
    kernels = []
    for b in SPEAKER_BINS:
        f = mel_bin_center_hz(b)
        kernels.append(hann * np.cos(2 * np.pi * f * n / SAMPLE_RATE))
        kernels.append(hann * np.sin(2 * np.pi * f * n / SAMPLE_RATE))
    weights = np.stack(kernels).astype(np.float32).reshape(2 * len(SPEAKER_BINS), 1, WINDOW)
    threshold = (THRESHOLD_AMPLITUDE * hann.sum() / 2) ** 2
    speakers = len(SPEAKER_BINS)
    out = "segmentation"
    nodes = [
        helper.make_node("Conv", ["waveforms", "kernels"], ["bands"], strides=[HOP]),
        helper.make_node("Mul", ["bands", "bands"], ["squares"]),
        helper.make_node("Reshape", ["squares", "pair_shape"], ["pairs"]),
        helper.make_node("ReduceSum", ["pairs", "axis2"], ["power"], keepdims=0),
        helper.make_node("Greater", ["power", "threshold"], ["active_bool"]),
        helper.make_node("Cast", ["active_bool"], ["active"], to=TensorProto.FLOAT),
        helper.make_node("Transpose", ["active"], ["per_frame"], perm=[0, 2, 1]),
    ]
    inits = [
        const("kernels", weights),
        const("pair_shape", np.array([1, speakers, 2, -1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        const("threshold", np.array(threshold, dtype=np.float32)),
    ]
    out_shape = [1, "frames", speakers]
    if variant is None:
        nodes.append(helper.make_node("Identity", ["per_frame"], [out]))
    elif variant == "rank2":
        nodes.append(helper.make_node("Squeeze", ["per_frame", "axis0"], [out]))
        inits.append(const("axis0", np.array([0], dtype=np.int64)))
        out_shape = ["frames", speakers]
    elif variant == "poison":
        nodes += [
            helper.make_node("Abs", ["waveforms"], ["magnitude"]),
            helper.make_node("ReduceMax", ["magnitude"], ["peak"], keepdims=0),
            helper.make_node("Greater", ["peak", "poison_level"], ["poisoned"]),
            helper.make_node("Cast", ["poisoned"], ["cut"], to=TensorProto.INT64),
            helper.make_node("Shape", ["per_frame"], ["shape"]),
            helper.make_node("Gather", ["shape", "one_index"], ["frame_count"]),
            helper.make_node("Sub", ["frame_count", "cut"], ["end"]),
            helper.make_node("Slice", ["per_frame", "zero_index", "end", "one_index"], [out]),
        ]
        inits += [
            const("poison_level", np.array(0.99, dtype=np.float32)),
            const("one_index", np.array([1], dtype=np.int64)),
            const("zero_index", np.array([0], dtype=np.int64)),
        ]
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, [1, 1, "samples"])],
        [helper.make_tensor_value_info(out, TensorProto.FLOAT, out_shape)],
        initializer=inits)
    modelkit.save(modelkit.make_model(graph), args, name)


def embedding(args, name, dim=256, nan_below=None):
    rng = np.random.default_rng(20261217)
    groups = MEL_BINS // BIN_GROUP
    grouping = np.zeros((MEL_BINS, groups), dtype=np.float32)
    for b in range(MEL_BINS):
        grouping[b, b // BIN_GROUP] = 1.0 / BIN_GROUP
    projection = rng.standard_normal((groups, dim))
    projection *= EMBEDDING_NORM / np.linalg.norm(projection, axis=1, keepdims=True)
    nodes = [
        helper.make_node("Unsqueeze", ["weights", "axis1"], ["w3"]),
        helper.make_node("Shape", ["fbank"], ["fbank_shape"]),
        helper.make_node("Slice", ["fbank_shape", "one", "two"], ["frames"]),
        helper.make_node("Concat", ["one_one", "frames"], ["sizes"], axis=0),
        helper.make_node("Resize", ["w3", "", "", "sizes"], ["stretched"], mode="nearest"),
        helper.make_node("Transpose", ["stretched"], ["w_frames"], perm=[0, 2, 1]),
        helper.make_node("Mul", ["fbank", "w_frames"], ["weighted"]),
        helper.make_node("ReduceSum", ["weighted", "axis1"], ["numerator"], keepdims=0),
        helper.make_node("ReduceSum", ["w_frames", "axis1"], ["weight_sum"], keepdims=0),
        helper.make_node("Add", ["weight_sum", "tiny"], ["denominator"]),
        helper.make_node("Div", ["numerator", "denominator"], ["pooled"]),
        helper.make_node("MatMul", ["pooled", "grouping"], ["grouped"]),
        helper.make_node("Mul", ["grouped", "sharpness"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["bin_mass"], axis=1),
        helper.make_node("MatMul", ["bin_mass", "projection"],
                         ["embedding" if nan_below is None else "clean"]),
    ]
    inits = [
        const("axis1", np.array([1], dtype=np.int64)),
        const("one", np.array([1], dtype=np.int64)),
        const("two", np.array([2], dtype=np.int64)),
        const("one_one", np.array([1, 1], dtype=np.int64)),
        const("tiny", np.array(1e-6, dtype=np.float32)),
        const("sharpness", np.array(SHARPNESS, dtype=np.float32)),
        const("projection", projection.astype(np.float32)),
        const("grouping", grouping),
    ]
    if nan_below is not None:
        nodes += [
            helper.make_node("Cast", ["frames"], ["frames_f"], to=TensorProto.FLOAT),
            helper.make_node("Less", ["frames_f", "limit"], ["too_short"]),
            helper.make_node("Where", ["too_short", "nan", "zero"], ["poison"]),
            helper.make_node("Add", ["clean", "poison"], ["embedding"]),
        ]
        inits += [
            const("limit", np.array([float(nan_below)], dtype=np.float32)),
            const("nan", np.array(float("nan"), dtype=np.float32)),
            const("zero", np.array(0.0, dtype=np.float32)),
        ]
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("fbank", TensorProto.FLOAT, [1, "t", MEL_BINS]),
         helper.make_tensor_value_info("weights", TensorProto.FLOAT, [1, "w"])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])],
        initializer=inits)
    modelkit.save(modelkit.make_model(graph), args, name)


args = modelkit.parse_args()
segmentation(args, "segmentation")
segmentation(args, "segmentation_poison", "poison")
segmentation(args, "segmentation_rank2", "rank2")
embedding(args, "embedding")
embedding(args, "embedding_nan_below", nan_below=NAN_BELOW_FRAMES)
embedding(args, "embedding_short", dim=100)
