"""Shared helpers for the test-model generators.

Every generator is run by the build as
    /usr/bin/python3 gen_<name>.py --out <folder> --ort-convert <path to ort-convert>
and writes its files into <folder>. Graphs are saved as .onnx and converted to .ort.
"""
import argparse
import os
import subprocess

import onnx
from onnx import helper

# Debian 12's onnx writes opset 18 / IR 8, which ONNX Runtime 1.29 reads.
OPSET = 17
IR_VERSION = 8


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--ort-convert", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    return args


def make_model(graph, opset=OPSET):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def save(model, args, name, keep_onnx=False):
    """Writes <name>.ort (and <name>.onnx when keep_onnx) into the output folder."""
    onnx_path = os.path.join(args.out, name + ".onnx")
    ort_path = os.path.join(args.out, name + ".ort")
    onnx.save(model, onnx_path)
    subprocess.run([args.ort_convert, onnx_path, ort_path], check=True)
    if not keep_onnx:
        os.remove(onnx_path)
    return ort_path
