"""Small ONNX models, built with the onnx package, for the engine tests and benchmarks.

Each builder writes one model file into a folder and returns its path. Dimensions
are ints (static), strings (symbolic) or None (dynamic without a name).
"""

from __future__ import annotations

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
FLOAT = TensorProto.FLOAT


def _save(graph: onnx.GraphProto, folder, name: str) -> str:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="nolu-tests")
    # Loaders of this era accept IR 8/9; keep the file readable by both runtimes.
    model.ir_version = 8
    path = os.path.join(os.fspath(folder), name)
    onnx.save(model, path)
    return path


def _value(name: str, dims, elem=FLOAT) -> onnx.ValueInfoProto:
    vi = helper.make_tensor_value_info(name, elem, None)
    shape = vi.type.tensor_type.shape
    for d in dims:
        dim = shape.dim.add()
        if isinstance(d, int):
            dim.dim_value = d
        elif isinstance(d, str):
            dim.dim_param = d
        # None: leave the dimension without value and without name
    return vi


def _const(name: str, array: np.ndarray) -> onnx.NodeProto:
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_value"))


def scale_shift(folder, name="scale_shift.onnx", dims=(1, 3, 4, 6), in_name="x") -> str:
    """One input, two outputs: "doubled" = 2x (first) and "shifted" = x + 1 (second)."""
    nodes = [
        _const("two", np.array(2.0, np.float32)),
        _const("one", np.array(1.0, np.float32)),
        helper.make_node("Mul", [in_name, "two"], ["doubled"]),
        helper.make_node("Add", [in_name, "one"], ["shifted"]),
    ]
    g = helper.make_graph(nodes, "scale_shift", [_value(in_name, dims)],
                          [_value("doubled", dims), _value("shifted", dims)])
    return _save(g, folder, name)


def stereo_pair(folder, name="stereo_pair.onnx", dims=(1, 3, 4, 6)) -> str:
    """Two inputs "left", "right"; outputs "disparity" = left - right and "total" = left + right."""
    nodes = [
        helper.make_node("Sub", ["left", "right"], ["disparity"]),
        helper.make_node("Add", ["left", "right"], ["total"]),
    ]
    g = helper.make_graph(nodes, "stereo_pair", [_value("left", dims), _value("right", dims)],
                          [_value("disparity", dims), _value("total", dims)])
    return _save(g, folder, name)


def passthrough(folder, dims, name="passthrough.onnx", in_name="image", out_name="out") -> str:
    """One input with the given (possibly dynamic) dims, copied to one output."""
    g = helper.make_graph([helper.make_node("Identity", [in_name], [out_name])], "passthrough",
                          [_value(in_name, dims)], [_value(out_name, [None] * len(dims))])
    return _save(g, folder, name)


def mixed_inputs(folder, first_dims, second_dims, name="mixed.onnx") -> str:
    """Two inputs "a" and "b" with their own dims, each copied to its own output."""
    nodes = [helper.make_node("Identity", ["a"], ["a_out"]), helper.make_node("Identity", ["b"], ["b_out"])]
    g = helper.make_graph(nodes, "mixed", [_value("a", first_dims), _value("b", second_dims)],
                          [_value("a_out", [None] * len(first_dims)), _value("b_out", [None] * len(second_dims))])
    return _save(g, folder, name)


def no_inputs(folder, name="no_inputs.onnx") -> str:
    """No graph input: one constant output."""
    g = helper.make_graph([_const("c", np.ones((1, 1, 2, 2), np.float32))], "no_inputs", [],
                          [_value("c", (1, 1, 2, 2))])
    return _save(g, folder, name)


def fails_on_odd_sizes(folder, name="fails.onnx") -> str:
    """Input ["n", 3, "h", "w"] reshaped to (7, -1): runs only when 7 divides the element count."""
    nodes = [
        _const("target", np.array([7, -1], np.int64)),
        helper.make_node("Reshape", ["x", "target"], ["y"]),
    ]
    g = helper.make_graph(nodes, "fails", [_value("x", ("n", 3, "h", "w"))], [_value("y", (7, None))])
    return _save(g, folder, name)


def int64_output(folder, name="int64_out.onnx", dims=(1, 3, 4, 6)) -> str:
    """Float input cast to int64 ("as_int", first) next to a float output ("as_float")."""
    nodes = [
        helper.make_node("Cast", ["x"], ["as_int"], to=TensorProto.INT64),
        helper.make_node("Identity", ["x"], ["as_float"]),
    ]
    g = helper.make_graph(nodes, "int64_out", [_value("x", dims)],
                          [_value("as_int", dims, TensorProto.INT64), _value("as_float", dims)])
    return _save(g, folder, name)


def conv_net(folder, name="conv_net.onnx", height=256, width=512, channels=(16, 32, 32), seed=7) -> str:
    """A mid-size convolutional network: stereo pair in, one disparity-like map out.

    Inputs "left" and "right" (1, 3, H, W) are concatenated, then 3x3 convolutions
    with ReLU (the second with stride 2), an upsample back to H x W and a 1x1
    projection to (1, 1, H, W) named "disparity".
    """
    rng = np.random.default_rng(seed)
    nodes = [helper.make_node("Concat", ["left", "right"], ["pair"], axis=1)]
    initializers = []
    prev, c_in = "pair", 6
    for i, c_out in enumerate(channels):
        w = (rng.standard_normal((c_out, c_in, 3, 3)) * (1.0 / np.sqrt(9 * c_in))).astype(np.float32)
        b = (rng.standard_normal(c_out) * 0.01).astype(np.float32)
        initializers += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
        stride = 2 if i == 1 else 1
        nodes.append(helper.make_node("Conv", [prev, f"w{i}", f"b{i}"], [f"conv{i}"], kernel_shape=[3, 3],
                                      pads=[1, 1, 1, 1], strides=[stride, stride]))
        nodes.append(helper.make_node("Relu", [f"conv{i}"], [f"relu{i}"]))
        prev, c_in = f"relu{i}", c_out
    initializers.append(numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales"))
    nodes.append(helper.make_node("Resize", [prev, "", "scales"], ["up"], mode="linear"))
    w = (rng.standard_normal((1, c_in, 1, 1)) * 0.1).astype(np.float32)
    initializers.append(numpy_helper.from_array(w, "w_out"))
    nodes.append(helper.make_node("Conv", ["up", "w_out"], ["disparity"], kernel_shape=[1, 1]))
    dims = (1, 3, height, width)
    g = helper.make_graph(nodes, "conv_net", [_value("left", dims), _value("right", dims)],
                          [_value("disparity", (1, 1, height, width))], initializer=initializers)
    return _save(g, folder, name)


def no_outputs(folder, name="no_outputs.onnx") -> str:
    """One 4-D input and no graph output."""
    g = helper.make_graph([], "no_outputs", [_value("x", (1, 3, 4, 6))], [])
    return _save(g, folder, name)


def casts(folder, name="casts.onnx", dims=(1, 3, 4, 6)) -> str:
    """One float input cast to several element types, one output each (named after the type)."""
    kinds = [("float16", TensorProto.FLOAT16), ("bool", TensorProto.BOOL), ("int64", TensorProto.INT64),
             ("int32", TensorProto.INT32), ("uint8", TensorProto.UINT8), ("bfloat16", TensorProto.BFLOAT16)]
    nodes = [helper.make_node("Cast", ["x"], [n], to=t) for n, t in kinds]
    g = helper.make_graph(nodes, "casts", [_value("x", dims)], [_value(n, dims, t) for n, t in kinds])
    return _save(g, folder, name)


# ---- models with the depth methods' signatures -----------------------------------------------

def _channel(src: str, c: int, out: str) -> list[onnx.NodeProto]:
    """Nodes that slice channel `c` of an NCHW tensor (keeping the axis)."""
    p = f"{out}_{c}"
    return [_const(p + "_s", np.array([c], np.int64)), _const(p + "_e", np.array([c + 1], np.int64)),
            _const(p + "_a", np.array([1], np.int64)),
            helper.make_node("Slice", [src, p + "_s", p + "_e", p + "_a"], [out])]


def lightstereo_like(folder, height, width, *, scale=1.0, offset=0.0, name="model.onnx") -> str:
    """LightStereo's signature: "left", "right" (1, 3, H, W) in, one (1, 1, H, W) map out,
    "disparity" = (left[:, 0] - right[:, 0]) * scale + offset (channel 0 of the blob)."""
    nodes = _channel("left", 0, "l0") + _channel("right", 0, "r0") + [
        _const("scale", np.array(scale, np.float32)), _const("offset", np.array(offset, np.float32)),
        helper.make_node("Sub", ["l0", "r0"], ["diff"]),
        helper.make_node("Mul", ["diff", "scale"], ["scaled"]),
        helper.make_node("Add", ["scaled", "offset"], ["disparity"]),
    ]
    dims = (1, 3, height, width)
    g = helper.make_graph(nodes, "lightstereo_like", [_value("left", dims), _value("right", dims)],
                          [_value("disparity", (1, 1, height, width))])
    return _save(g, folder, name)


def crestereo_initial_like(folder, height, width, name="model.onnx") -> str:
    """CREStereo's single-pass signature: "left", "right" (1, 3, H, W) in, a (1, 2, H, W) flow out:
    channel 0 = left[:, 0] - right[:, 0], channel 1 = left[:, 1]."""
    nodes = _channel("left", 0, "l0") + _channel("right", 0, "r0") + _channel("left", 1, "l1") + [
        helper.make_node("Sub", ["l0", "r0"], ["dx"]),
        helper.make_node("Concat", ["dx", "l1"], ["flow"], axis=1),
    ]
    dims = (1, 3, height, width)
    g = helper.make_graph(nodes, "crestereo_initial_like", [_value("left", dims), _value("right", dims)],
                          [_value("flow", (1, 2, height, width))])
    return _save(g, folder, name)


def crestereo_combined_like(folder, height, width, name="model.onnx") -> str:
    """CREStereo's combined signature: "init_left", "init_right" (1, 3, H/2, W/2), then
    "next_left", "next_right" (1, 3, H, W); a (1, 2, H, W) flow out. Channel 0 =
    (next_left - next_right)[:, 0] + the init pair's difference upsampled (nearest, x2);
    channel 1 = next_left[:, 1]."""
    nodes = (_channel("init_left", 0, "il0") + _channel("init_right", 0, "ir0") + _channel("next_left", 0, "nl0")
             + _channel("next_right", 0, "nr0") + _channel("next_left", 1, "nl1"))
    nodes += [
        _const("up", np.array([1, 1, 2, 2], np.float32)),
        helper.make_node("Sub", ["il0", "ir0"], ["init_dx"]),
        helper.make_node("Resize", ["init_dx", "", "up"], ["init_up"], mode="nearest"),
        helper.make_node("Sub", ["nl0", "nr0"], ["next_dx"]),
        helper.make_node("Add", ["next_dx", "init_up"], ["dx"]),
        helper.make_node("Concat", ["dx", "nl1"], ["flow"], axis=1),
    ]
    half, full = (1, 3, height // 2, width // 2), (1, 3, height, width)
    g = helper.make_graph(nodes, "crestereo_combined_like",
                          [_value("init_left", half), _value("init_right", half), _value("next_left", full),
                           _value("next_right", full)],
                          [_value("flow", (1, 2, height, width))])
    return _save(g, folder, name)


def metric3d_like(folder, name="model.onnx", *, scale=1.0) -> str:
    """Metric3D's signature: one input "image" (1, 3, h, w) with open height and width;
    first an extra output "confidence" (channel 1), then "predicted_depth" = channel 0 * scale + 1."""
    nodes = _channel("image", 0, "r") + _channel("image", 1, "confidence") + [
        _const("scale", np.array(scale, np.float32)),
        _const("one", np.array(1.0, np.float32)),
        helper.make_node("Mul", ["r", "scale"], ["scaled"]),
        helper.make_node("Add", ["scaled", "one"], ["predicted_depth"]),
    ]
    g = helper.make_graph(nodes, "metric3d_like", [_value("image", (1, 3, "h", "w"))],
                          [_value("confidence", (1, 1, "h", "w")), _value("predicted_depth", (1, 1, "h", "w"))])
    return _save(g, folder, name)


def fails_at_run_time(folder, name="fails_at_run_time.onnx", dims=(1, 3, 4, 6)) -> str:
    """Static input "x" reshaped to (max(x), -1): the shape depends on the data, so a run
    fails when max(x) does not divide the element count (72 for the default dims)."""
    nodes = [
        helper.make_node("ReduceMax", ["x"], ["peak"], keepdims=0),
        helper.make_node("Cast", ["peak"], ["rows"], to=TensorProto.INT64),
        _const("one_axis", np.array([1], np.int64)),
        helper.make_node("Reshape", ["rows", "one_axis"], ["rows_1d"]),
        _const("rest", np.array([-1], np.int64)),
        helper.make_node("Concat", ["rows_1d", "rest"], ["target"], axis=0),
        helper.make_node("Reshape", ["x", "target"], ["y"]),
    ]
    g = helper.make_graph(nodes, "fails_at_run_time", [_value("x", dims)], [_value("y", (None, None))])
    return _save(g, folder, name)
