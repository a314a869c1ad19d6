"""Runs an ONNX graph through ONNX Runtime with the ort_run helper that the
build puts into build/tests (set QUORRIL_ORT_RUN to use another one)."""
import os
import subprocess
import tempfile

import numpy as np

TYPES = {np.dtype(np.float32): "f32", np.dtype(np.int32): "i32", np.dtype(np.int64): "i64"}
DTYPES = {"f32": np.float32, "i32": np.int32, "i64": np.int64}


def default_runner():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("QUORRIL_ORT_RUN", os.path.join(here, "..", "..", "build", "tests", "ort_run"))


def run(model_path, inputs, runner=None):
    """inputs: ordered {name: numpy array}. Returns {output name: array}."""
    runner = runner or default_runner()
    with tempfile.TemporaryDirectory() as tmp:
        args = [runner, model_path, tmp]
        for i, (name, value) in enumerate(inputs.items()):
            value = np.ascontiguousarray(value)
            path = os.path.join(tmp, f"in{i}.raw")
            value.tofile(path)
            shape = "x".join(str(d) for d in value.shape) if value.ndim else "1"
            args.append(f"{name}:{TYPES[value.dtype]}:{shape}:{path}")
        out = subprocess.run(args, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError(f"ort_run failed: {out.stderr.strip()}")
        result = {}
        for line in out.stdout.splitlines():
            name, kind, shape = line.split(" ")
            dims = [int(d) for d in shape.split("x")] if shape else []
            data = np.fromfile(os.path.join(tmp, name + ".bin"), dtype=DTYPES[kind])
            result[name] = data.reshape(dims)
        return result
