"""A stand-in for the Silero voice-activity model with predictable outputs.

Same interface as the real model: "input" float32 [1, 576] (64 context samples, then the
512-sample window), "state" float32 [2, 1, 128], "sr" int64 scalar; "output" float32
[1, 1] and "stateN" float32 [2, 1, 128].

    output = clip(window[-1] + state[0] + relu(-context[0]), 0, 1)
    stateN = state + relu(-window[-1])

So a hop of constant value v in [0, 1] has probability v while the state and the context
hold nothing negative; a hop of negative samples charges the state and the context, which
shows up in the next prediction made with that state.
"""
from onnx import TensorProto, helper

import modelkit

args = modelkit.parse_args()
graph = helper.make_graph(
    [
        helper.make_node("Gather", ["input", "last_index"], ["last"], axis=1),
        helper.make_node("Gather", ["input", "first_index"], ["first"], axis=1),
        helper.make_node("Reshape", ["state", "flat_shape"], ["state_flat"]),
        helper.make_node("Gather", ["state_flat", "first_index"], ["state0"], axis=0),
        helper.make_node("Neg", ["first"], ["first_neg"]),
        helper.make_node("Relu", ["first_neg"], ["context_charge"]),
        helper.make_node("Cast", ["sr"], ["sr_float"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["sr_float", "zero"], ["sr_zero"]),
        helper.make_node("Add", ["last", "state0"], ["sum1"]),
        helper.make_node("Add", ["sum1", "context_charge"], ["sum2"]),
        helper.make_node("Add", ["sum2", "sr_zero"], ["sum3"]),
        helper.make_node("Clip", ["sum3", "zero", "one"], ["p"]),
        helper.make_node("Reshape", ["p", "out_shape"], ["output"]),
        helper.make_node("Neg", ["last"], ["last_neg"]),
        helper.make_node("Relu", ["last_neg"], ["charge"]),
        helper.make_node("Add", ["state", "charge"], ["stateN"]),
    ],
    "vad",
    [
        helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 576]),
        helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
        helper.make_tensor_value_info("sr", TensorProto.INT64, []),
    ],
    [
        helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1]),
        helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 128]),
    ],
    initializer=[
        helper.make_tensor("last_index", TensorProto.INT64, [], [575]),
        helper.make_tensor("first_index", TensorProto.INT64, [], [0]),
        helper.make_tensor("flat_shape", TensorProto.INT64, [1], [256]),
        helper.make_tensor("out_shape", TensorProto.INT64, [2], [1, 1]),
        helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
        helper.make_tensor("one", TensorProto.FLOAT, [], [1.0]),
    ],
)
modelkit.save(modelkit.make_model(graph), args, "vad")
