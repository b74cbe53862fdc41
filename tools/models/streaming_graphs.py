"""Graph builders for the synthetic streaming model set (see gen_streaming.py).

Every graph is tiny and its output is a plain function of its inputs, so tests can predict
what the real loading, carry-over, windowing and decoding code must produce. Keyword
arguments that change an output's size build the faulty variants used by error tests.
"""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64
SAMPLES_PER_FRAME = 320
FRAMES_PER_TOKEN = 8  # the decoder lets one token through per 8 memory frames


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def value(name, dtype, shape):
    return helper.make_tensor_value_info(name, dtype, shape)


def frontend(cfg, split=False, feature_width=None, conv1_rows=None):
    """One feature frame per whole 320 samples of the chunk:
    [frame index, mean of its samples, calls so far (carried in conv1_buffer), weight value].
    The weight value is the initializer 0.5, or fw_scale + sum(fw_table) when the weights
    come from the separate weights model."""
    d, c1 = cfg["d_model_frontend"], cfg["c1"]
    init = [
        const("c_one", [1]), const("c_zero_v", [0]), const("c_320", SAMPLES_PER_FRAME),
        const("c_i1", 1), const("c_i0", 0), const("c_flat", [-1]),
        const("c_blocks", [-1, SAMPLES_PER_FRAME]), const("c_axis0", [0]),
        const("c_axis1", [1]), const("c_m79", [-79]), const("c_big", [1 << 30]),
        const("c_onef", 1.0, np.float32),
    ]
    nodes = [
        node("Shape", ["audio_chunk"], ["a_shape"]),
        node("Gather", ["a_shape", "c_i1"], ["n"], axis=0),
        node("Div", ["n", "c_320"], ["T"]),
        node("Mul", ["T", "c_320"], ["used"]),
        node("Unsqueeze", ["used", "c_axis0"], ["used1"]),
        node("Slice", ["audio_chunk", "c_zero_v", "used1", "c_axis1"], ["sliced"]),
        node("Reshape", ["sliced", "c_blocks"], ["blocks"]),
        node("ReduceMean", ["blocks"], ["means"], axes=[1], keepdims=1),
        node("Squeeze", ["frame_count", "c_axis0"], ["fc"]),
        node("Add", ["fc", "T"], ["fc_end"]),
        node("Range", ["fc", "fc_end", "c_i1"], ["idx"]),
        node("Cast", ["idx"], ["idxf0"], to=FLOAT),
        node("Unsqueeze", ["idxf0", "c_axis1"], ["idxf"]),
        node("Unsqueeze", ["T", "c_axis0"], ["T1"]),
        node("Concat", ["T1", "c_one"], ["col_shape"], axis=0),
        node("Reshape", ["conv1_buffer", "c_flat"], ["conv1_flat"]),
        node("Gather", ["conv1_flat", "c_i0"], ["calls"], axis=0),
        node("Expand", ["calls", "col_shape"], ["col2"]),
    ]
    if split:
        nodes += [
            node("ReduceSum", ["fw_table"], ["table_sum"], keepdims=0),
            node("Add", ["fw_scale", "table_sum"], ["weight"]),
        ]
    else:
        init.append(const("weight", [0.5], np.float32))
    nodes += [
        node("Expand", ["weight", "col_shape"], ["col3"]),
        node("Concat", ["idxf", "means", "col2", "col3"], ["feats4"], axis=1),
    ]
    width = feature_width or cfg["encoder_dim"]
    if width != 4:
        init.append(const("c_width", [width]))
        nodes.append(node("Slice", ["feats4", "c_zero_v", "c_width", "c_axis1"], ["feats"]))
    else:
        nodes.append(node("Identity", ["feats4"], ["feats"]))
    nodes += [
        node("Unsqueeze", ["feats", "c_axis0"], ["features"]),
        node("Concat", ["sample_buffer", "audio_chunk"], ["joined"], axis=1),
        node("Slice", ["joined", "c_m79", "c_big", "c_axis1"], ["sample_buffer_out"]),
        node("Unsqueeze", ["n", "c_axis0"], ["n1"]),
        node("Add", ["sample_len", "n1"], ["sample_len_out"]),
        node("Add", ["conv1_buffer", "c_onef"], ["conv1_next"]),
        node("Cast", ["T"], ["Tf"], to=FLOAT),
        node("Add", ["conv2_buffer", "Tf"], ["conv2_buffer_out"]),
        node("Add", ["frame_count", "T1"], ["frame_count_out"]),
    ]
    if conv1_rows is not None:
        init.append(const("c_rows", [conv1_rows]))
        nodes.append(node("Slice", ["conv1_next", "c_zero_v", "c_rows", "c_axis1"],
                          ["conv1_buffer_out"]))
    else:
        nodes.append(node("Identity", ["conv1_next"], ["conv1_buffer_out"]))
    inputs = [
        value("audio_chunk", FLOAT, [1, "n"]),
        value("sample_buffer", FLOAT, [1, 79]),
        value("sample_len", INT64, [1]),
        value("conv1_buffer", FLOAT, [1, d, 4]),
        value("conv2_buffer", FLOAT, [1, c1, 4]),
        value("frame_count", INT64, [1]),
    ]
    if split:
        inputs += [value("fw_scale", FLOAT, [1]), value("fw_table", FLOAT, [2, 3])]
    outputs = [
        value("features", FLOAT, [1, "t", width]),
        value("sample_buffer_out", FLOAT, [1, 79]),
        value("sample_len_out", INT64, [1]),
        value("conv1_buffer_out", FLOAT, [1, conv1_rows if conv1_rows is not None else d, 4]),
        value("conv2_buffer_out", FLOAT, [1, c1, 4]),
        value("frame_count_out", INT64, [1]),
    ]
    return helper.make_graph(nodes, "frontend", inputs, outputs, initializer=init)


def frontend_weights(first_int64=False):
    """The frontend's weights as outputs: fw_scale [1] = 0.25 and fw_table [2, 3] summing
    to 0.5. The faulty variant puts an int64 output first."""
    init = [
        const("scale_v", [0.25], np.float32),
        const("table_v", [[0.0, 0.1, 0.1], [0.1, 0.1, 0.1]], np.float32),
    ]
    nodes = [node("Identity", ["scale_v"], ["fw_scale"]), node("Identity", ["table_v"], ["fw_table"])]
    outputs = [value("fw_scale", FLOAT, [1]), value("fw_table", FLOAT, [2, 3])]
    if first_int64:
        init.append(const("count_v", [3]))
        nodes.append(node("Identity", ["count_v"], ["fw_count"]))
        outputs.insert(0, value("fw_count", INT64, [1]))
    return helper.make_graph(nodes, "frontend_weights", [], outputs, initializer=init)


def encoder(cfg, one_row=False):
    """encoded = features (every row of the window); the faulty variant keeps one row."""
    e = cfg["encoder_dim"]
    if one_row:
        init = [const("s", [0]), const("e", [1]), const("a", [1])]
        nodes = [node("Slice", ["features", "s", "e", "a"], ["encoded"])]
    else:
        init, nodes = [], [node("Identity", ["features"], ["encoded"])]
    return helper.make_graph(nodes, "encoder", [value("features", FLOAT, [1, "w", e])],
                             [value("encoded", FLOAT, [1, "w2", e])], initializer=init)


def adapter(cfg, width=None):
    """memory = encoded with column 2 replaced by pos_offset + row: a row's column 0 (its
    frame index) equals its column 2 exactly when windowing and offsets line up."""
    e = cfg["encoder_dim"]
    init = [
        const("mask", [1.0, 1.0, 0.0, 1.0], np.float32),
        const("onehot", [0.0, 0.0, 1.0, 0.0], np.float32),
        const("i1", 1), const("ax0", [0]), const("shape_n11", [1, -1, 1]),
    ]
    nodes = [
        node("Shape", ["encoded"], ["sh"]),
        node("Gather", ["sh", "i1"], ["n"], axis=0),
        node("Squeeze", ["pos_offset", "ax0"], ["p0"]),
        node("Add", ["p0", "n"], ["p1"]),
        node("Range", ["p0", "p1", "i1"], ["pos"]),
        node("Cast", ["pos"], ["posf"], to=FLOAT),
        node("Reshape", ["posf", "shape_n11"], ["pos3"]),
        node("Mul", ["encoded", "mask"], ["kept"]),
        node("Mul", ["pos3", "onehot"], ["poscol"]),
        node("Add", ["kept", "poscol"], ["mem4"]),
    ]
    w = width or cfg["decoder_dim"]
    if w != 4:
        init += [const("s", [0]), const("e", [w]), const("a", [2])]
        nodes.append(node("Slice", ["mem4", "s", "e", "a"], ["memory"]))
    else:
        nodes.append(node("Identity", ["mem4"], ["memory"]))
    return helper.make_graph(
        nodes, "adapter",
        [value("encoded", FLOAT, [1, "n", e]), value("pos_offset", INT64, [1])],
        [value("memory", FLOAT, [1, "n", w])], initializer=init)


def cross_kv(cfg, head_dim=None, four_d=False):
    """k_cross[l, 0, h, m] = memory[m], v_cross = 2 * k_cross, for every layer and head."""
    depth, heads = cfg["depth"], cfg["nheads"]
    init = [const("ax01", [0, 1]), const("expand", [depth, 1, heads, 1, 4]),
            const("two", 2.0, np.float32)]
    nodes = [
        node("Unsqueeze", ["memory", "ax01"], ["m5"]),
        node("Expand", ["m5", "expand"], ["k5"]),
        node("Mul", ["k5", "two"], ["v5"]),
    ]
    hd = head_dim or cfg["head_dim"]
    if four_d:
        init.append(const("sq", [1]))
        nodes += [node("Squeeze", ["k5", "sq"], ["k_cross"]),
                  node("Squeeze", ["v5", "sq"], ["v_cross"])]
        shape = [depth, heads, "m", hd]
    elif hd != 4:
        init += [const("s", [0]), const("e", [hd]), const("a", [4])]
        nodes += [node("Slice", ["k5", "s", "e", "a"], ["k_cross"]),
                  node("Slice", ["v5", "s", "e", "a"], ["v_cross"])]
        shape = [depth, 1, heads, "m", hd]
    else:
        nodes += [node("Identity", ["k5"], ["k_cross"]), node("Identity", ["v5"], ["v_cross"])]
        shape = [depth, 1, heads, "m", hd]
    return helper.make_graph(nodes, "cross_kv", [value("memory", FLOAT, [1, "m", cfg["decoder_dim"]])],
                             [value("k_cross", FLOAT, shape), value("v_cross", FLOAT, shape)],
                             initializer=init)


def decoder(cfg, table, attention=False, logits_width=None, cache_head_dim=None,
            failing_from=None):
    """A scripted decoder. The row for absolute position p (cache length + index in the run)
    is table[p] while p < min(memory frames // 8, len(table) - 1), else table[-1] (the end
    row). The cache gains, per input token, its id (k) and its position (v). The attention
    variant also returns cross_attentions.<layer> [1, heads, n, M], 1.0 over the frames
    [8p, 8p + 8) of each row and 0 elsewhere. With failing_from, runs whose cache already
    holds that many positions return one logit too few."""
    depth, heads, hd, vocab = cfg["depth"], cfg["nheads"], cfg["head_dim"], cfg["vocab_size"]
    rows = len(table) - 1
    init = [
        numpy_helper.from_array(np.array(table, dtype=np.float32), "table"),
        const("i1", 1), const("i3", 3), const("per_token", FRAMES_PER_TOKEN),
        const("rows", rows), const("ax0", [0]),
        const("tok5", [1, 1, 1, -1, 1]), const("cache_expand", [depth, 1, heads, 1, hd]),
    ]
    nodes = [
        node("Shape", ["k_self"], ["ks"]), node("Gather", ["ks", "i3"], ["S"], axis=0),
        node("Shape", ["out_k_cross"], ["cs"]), node("Gather", ["cs", "i3"], ["M"], axis=0),
        node("Shape", ["token"], ["ts"]), node("Gather", ["ts", "i1"], ["n"], axis=0),
        node("Add", ["S", "n"], ["S_end"]),
        node("Range", ["S", "S_end", "i1"], ["pos"]),
        node("Div", ["M", "per_token"], ["K"]),
        node("Min", ["K", "rows"], ["K2"]),
        node("Less", ["pos", "K2"], ["scripted"]),
        node("Where", ["scripted", "pos", "rows"], ["row_idx"]),
        node("Gather", ["table", "row_idx"], ["rows2"], axis=0),
        node("Unsqueeze", ["rows2", "ax0"], ["logits_full"]),
        node("Cast", ["token"], ["tokf"], to=FLOAT),
        node("Reshape", ["tokf", "tok5"], ["tok5v"]),
        node("Expand", ["tok5v", "cache_expand"], ["newk"]),
        node("Cast", ["pos"], ["posf"], to=FLOAT),
        node("Reshape", ["posf", "tok5"], ["pos5v"]),
        node("Expand", ["pos5v", "cache_expand"], ["newv"]),
        node("Concat", ["k_self", "newk"], ["k_full"], axis=3),
        node("Concat", ["v_self", "newv"], ["out_v_self"], axis=3),
    ]
    width = logits_width or vocab
    if failing_from is not None:
        init += [const("fail_at", failing_from), const("ls", [0]), const("la", [2]),
                 const("vocab", [vocab])]
        nodes += [
            node("GreaterOrEqual", ["S", "fail_at"], ["late"]),
            node("Cast", ["late"], ["late_i"], to=INT64),
            node("Sub", ["vocab", "late_i"], ["le"]),
            node("Slice", ["logits_full", "ls", "le", "la"], ["logits"]),
        ]
        width = "v"
    elif width != vocab:
        init += [const("ls", [0]), const("le", [width]), const("la", [2])]
        nodes.append(node("Slice", ["logits_full", "ls", "le", "la"], ["logits"]))
    else:
        nodes.append(node("Identity", ["logits_full"], ["logits"]))
    chd = cache_head_dim or hd
    if chd != hd:
        init += [const("cs0", [0]), const("ce", [chd]), const("ca", [4])]
        nodes.append(node("Slice", ["k_full", "cs0", "ce", "ca"], ["out_k_self"]))
    else:
        nodes.append(node("Identity", ["k_full"], ["out_k_self"]))
    cache = [depth, 1, heads, "s", hd]
    cross = [depth, 1, heads, "m", hd]
    outputs = [
        value("logits", FLOAT, [1, "n", width]),
        value("out_k_self", FLOAT, [depth, 1, heads, "s2", chd]),
        value("out_v_self", FLOAT, [depth, 1, heads, "s2", hd]),
    ]
    if attention:
        init += [const("i0", 0), const("ax1", [1]), const("ax01", [0, 1]),
                 const("att_expand", [1, heads, 1, 1])]
        nodes += [
            node("Range", ["i0", "M", "i1"], ["frames"]),
            node("Mul", ["pos", "per_token"], ["lo"]),
            node("Add", ["lo", "per_token"], ["hi"]),
            node("Unsqueeze", ["lo", "ax1"], ["lo2"]),
            node("Unsqueeze", ["hi", "ax1"], ["hi2"]),
            node("Unsqueeze", ["frames", "ax0"], ["f2"]),
            node("GreaterOrEqual", ["f2", "lo2"], ["after_lo"]),
            node("Less", ["f2", "hi2"], ["before_hi"]),
            node("And", ["after_lo", "before_hi"], ["inside"]),
            node("Cast", ["inside"], ["insidef"], to=FLOAT),
            node("Unsqueeze", ["insidef", "ax01"], ["att4"]),
            node("Expand", ["att4", "att_expand"], ["att"]),
        ]
        for layer in range(depth):
            name = "cross_attentions.%d" % layer
            nodes.append(node("Identity", ["att"], [name]))
            outputs.append(value(name, FLOAT, [1, heads, "n", "m"]))
    inputs = [
        value("token", INT64, [1, "n"]),
        value("k_self", FLOAT, cache), value("v_self", FLOAT, cache),
        value("out_k_cross", FLOAT, cross), value("out_v_cross", FLOAT, cross),
    ]
    return helper.make_graph(nodes, "decoder_kv", inputs, outputs, initializer=init)
