#!/usr/bin/python3
"""Writes a tiny stand-in for the cut-out model: one float input "input_image" [1, 3, S, S] and
an output "mask" that is the sigmoid of the three channels' mean, so its value is known exactly.
"wide" gives the output two channels (twice the values the cut-out expects)."""
import sys

import onnx
from onnx import TensorProto, helper

out, kind = sys.argv[1], sys.argv[2]
side = int(sys.argv[3]) if len(sys.argv) > 3 else 512
channels = 2 if kind == "wide" else 1
weights = helper.make_tensor("mean_weights", TensorProto.FLOAT, [channels, 3, 1, 1],
                             [1.0 / 3.0] * (channels * 3))
graph = helper.make_graph(
    [
        helper.make_node("Conv", ["input_image", "mean_weights"], ["mean"], kernel_shape=[1, 1]),
        helper.make_node("Sigmoid", ["mean"], ["mask"]),
    ],
    "cutout_stand_in",
    [helper.make_tensor_value_info("input_image", TensorProto.FLOAT, [1, 3, side, side])],
    [helper.make_tensor_value_info("mask", TensorProto.FLOAT, [1, channels, side, side])],
    [weights],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
model.ir_version = 7
onnx.checker.check_model(model)
onnx.save(model, out)
