"""A tiny model with a float32 and an int64 input, for the session helper tests.

    y = x * 2 + 1           (float32 [1, N] -> float32 [1, N])
    count = sum(ids)         (int64 [1, M] -> int64 [1])
"""
from onnx import TensorProto, helper

import modelkit

args = modelkit.parse_args()
graph = helper.make_graph(
    [
        helper.make_node("Mul", ["x", "two"], ["x2"]),
        helper.make_node("Add", ["x2", "one"], ["y"]),
        helper.make_node("ReduceSum", ["ids", "axes"], ["count"], keepdims=0),
    ],
    "smoke",
    [
        helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n"]),
        helper.make_tensor_value_info("ids", TensorProto.INT64, [1, "m"]),
    ],
    [
        helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "n"]),
        helper.make_tensor_value_info("count", TensorProto.INT64, [1]),
    ],
    initializer=[
        helper.make_tensor("two", TensorProto.FLOAT, [], [2.0]),
        helper.make_tensor("one", TensorProto.FLOAT, [], [1.0]),
        helper.make_tensor("axes", TensorProto.INT64, [1], [1]),
    ],
)
modelkit.save(modelkit.make_model(graph), args, "smoke", keep_onnx=True)
