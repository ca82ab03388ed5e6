"""The Python module against the spallow tool it shares its renderer and messages with."""

import inspect
import json
import os
import pathlib
import pydoc
import re
import subprocess
import threading
import time
import typing
from fractions import Fraction

import numpy as np
import pytest

import spallow

SPALLOW = os.environ["SPALLOW_CLI"]


def pixels(path):
    """A PNG's RGBA bytes as an (H, W, 4) array, decoded by ffmpeg."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", str(path)],
                           check=True, capture_output=True, text=True).stdout
    width, height = map(int, probe.strip().split(","))
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt",
                          "rgba", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(height, width, 4)


@pytest.fixture(scope="module")
def test_image(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    subprocess.run([SPALLOW, "demo", str(folder)], check=True, capture_output=True)
    path = folder / "test-image.png"
    return path, pixels(path)


def noisy(height=37, width=29, seed=7):
    """A fixed-seed image whose alpha takes every value."""
    return np.random.default_rng(seed).integers(0, 256, (height, width, 4), dtype=np.uint8)


NOISE = ["uniform", "squared", "uniform-animation", "squared-animation"]
ORIGINAL_ALPHA = ["add", "clamp", "scale", "edges"]
OVERFLOW = ["clip", "wrap-back", "wrap"]
# Every noise type with every Original Alpha rule, the Overflow rules taken in turn, then the
# angle, cycling and the Legacy variant's units.
CASES = [dict(noise=n, original_alpha=o, overflow=OVERFLOW[(i + j) % 3], amount=35 + 10 * j)
         for i, n in enumerate(NOISE) for j, o in enumerate(ORIGINAL_ALPHA)] + [
    dict(noise="squared", amount=60, seed=12.5),
    dict(noise="uniform-animation", amount=80, phase=-90.25, cycle=3),
    dict(noise="squared-animation", amount=0.5, variant="legacy", phase=400),
    dict(amount=0, original_alpha="scale"),
]


def tool_options(case):
    options = []
    for key, value in case.items():
        options += ["--" + key.replace("_", "-"), str(value)]
    return options


@pytest.mark.parametrize("case", CASES, ids=lambda c: " ".join(tool_options(c)))
def test_bits_equal_spallow_render(test_image, tmp_path, case):
    path, image = test_image
    out = tmp_path / "out.png"
    subprocess.run([SPALLOW, "render", str(path), str(out), "--quiet"] + tool_options(case),
                   check=True)
    np.testing.assert_array_equal(spallow.apply(image, **case), pixels(out))


def test_in_place_returns_the_image_and_equals_a_new_array():
    image = noisy()
    expected = spallow.apply(image, amount=70, noise="squared-animation")
    result = spallow.apply(image, amount=70, noise="squared-animation", out=image)
    assert result is image
    np.testing.assert_array_equal(image, expected)


def test_out_of_another_array():
    image = noisy()
    out = np.zeros_like(image)
    before = image.copy()
    assert spallow.apply(image, amount=40, out=out) is out
    np.testing.assert_array_equal(out, spallow.apply(before, amount=40))
    np.testing.assert_array_equal(image, before)


# Views whose pixels are not packed rows: the result is that of the same pixels packed.
VIEWS = {
    "bottom-up rows": lambda a: a[::-1],
    "every other column": lambda a: a[:, ::2],
    "pixel of five channels": lambda a: np.concatenate([a, a[..., :1]], axis=2)[..., :4],
    "Fortran order": lambda a: np.asfortranarray(a),
    "transposed": lambda a: a.transpose(1, 0, 2),
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_strided_views(view):
    settings = dict(amount=55, noise="uniform-animation", original_alpha="edges", phase=33)
    image = view(noisy())
    expected = spallow.apply(np.ascontiguousarray(image), **settings)
    np.testing.assert_array_equal(spallow.apply(image, **settings), expected)
    # In place on a view: the view's pixels change, nothing else of its base does.
    base = noisy(41, 31)
    untouched = base.copy()
    window = view(base[2:39, 1:30])
    expected = spallow.apply(np.ascontiguousarray(window), **settings)
    spallow.apply(window, out=window, **settings)
    np.testing.assert_array_equal(window, expected)
    outside = np.ones(base.shape[:2], bool)
    outside[2:39, 1:30] = False
    np.testing.assert_array_equal(base[outside], untouched[outside])


def test_an_output_overlapping_the_input_reads_the_input_first():
    base = noisy(40, 30)
    expected = spallow.apply(base[1:].copy(), amount=50)
    spallow.apply(base[1:], amount=50, out=base[:-1])
    np.testing.assert_array_equal(base[:-1], expected)


def test_alpha_first_and_grey_with_alpha():
    rgba = noisy()
    settings = dict(amount=65, noise="squared", original_alpha="add", overflow="wrap")
    expected = spallow.apply(rgba, **settings)
    argb = np.roll(rgba, 1, axis=2)
    np.testing.assert_array_equal(spallow.apply(argb, alpha="first", **settings),
                                  np.roll(expected, 1, axis=2))
    grey = rgba[..., [0, 3]]
    from_rgba = spallow.apply(rgba[..., [0, 0, 0, 3]], **settings)[..., [0, 3]]
    np.testing.assert_array_equal(spallow.apply(grey, **settings), from_rgba)
    np.testing.assert_array_equal(spallow.apply(grey[..., ::-1], alpha="first", **settings),
                                  from_rgba[..., ::-1])


# Deep alpha: the nearest 8-bit value goes through the effect; where that is unchanged the
# stored value stays exactly, elsewhere the type's nearest value to the new one is stored.
DEEP = {
    "uint16": (lambda a8: (a8.astype(np.uint16) * 257 + np.where(a8 < 255, 100, 0)).astype(np.uint16),
               lambda a8: a8.astype(np.uint16) * 257),
    "float32": (lambda a8: (a8 / 255.0 + np.where(a8 < 255, 1e-3, 0)).astype(np.float32),
                lambda a8: (a8 / 255.0).astype(np.float32)),
}


@pytest.mark.parametrize("deep", DEEP.values(), ids=DEEP.keys())
def test_deep_alpha(deep):
    stored, nearest = deep
    image8 = noisy()
    deep_image = stored(image8)
    settings = dict(amount=45, noise="uniform", original_alpha="clamp")
    after8 = spallow.apply(image8, **settings)[..., 3]
    result = spallow.apply(deep_image, **settings)
    assert result.dtype == deep_image.dtype
    np.testing.assert_array_equal(result[..., :3], deep_image[..., :3])
    unchanged = after8 == image8[..., 3]
    assert unchanged.any() and not unchanged.all()
    np.testing.assert_array_equal(result[..., 3][unchanged], deep_image[..., 3][unchanged])
    np.testing.assert_array_equal(result[..., 3][~unchanged], nearest(after8)[~unchanged])
    # Scale at Amount 0 leaves nothing, colour included.
    assert not spallow.apply(deep_image, amount=0, original_alpha="scale").any()


def test_uint16_equals_spallow_render_on_a_16_bit_png(tmp_path):
    image = np.random.default_rng(3).integers(0, 65536, (37, 29, 4), dtype=np.uint16)
    (tmp_path / "in.raw").write_bytes(image.astype("<u2").tobytes())
    subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgba64le", "-s",
                    "29x37", "-i", str(tmp_path / "in.raw"), str(tmp_path / "in.png")], check=True)
    settings = dict(noise="squared", amount=45, original_alpha="edges")
    subprocess.run([SPALLOW, "render", str(tmp_path / "in.png"), str(tmp_path / "out.png"),
                    "--quiet"] + tool_options(settings), check=True)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(tmp_path / "out.png"), "-f",
                          "rawvideo", "-pix_fmt", "rgba64le", "-"], check=True,
                         capture_output=True).stdout
    tool = np.frombuffer(raw, "<u2").reshape(image.shape)
    np.testing.assert_array_equal(spallow.apply(image, **settings), tool)


def test_threads_give_the_same_bits():
    image = noisy(301, 203)
    settings = dict(amount=50, noise="squared-animation", cycle=2, phase=10)
    one = spallow.apply(image, **settings)
    for threads in (2, 7):
        np.testing.assert_array_equal(spallow.apply(image, threads=threads, **settings), one)


BAD = [
    (dict(noise="gaussian"), ValueError, "noise: 'gaussian' is not a choice of Noise; accepted: "
     "'uniform', 'squared', 'uniform-animation', 'squared-animation'"),
    (dict(noise=2), TypeError, "noise: expected a str"),
    (dict(original_alpha=""), ValueError, "original_alpha: '' is not a choice of Original Alpha; "
     "accepted: 'add'"),
    (dict(overflow="Wrap Back"), ValueError, "overflow: 'Wrap Back' is not a choice"),
    (dict(amount=-5), ValueError, "amount: -5 is outside the range; accepted: a number from 0 "
     "to 10000 (variant='current'"),
    (dict(amount=float("nan")), ValueError, "amount: nan is not a finite number"),
    (dict(amount=10**400), ValueError, "is too large for a float"),
    (dict(amount="40"), TypeError, "amount: expected a number, a sequence of numbers (one per "
     "frame) or a dict of keys {frame: number}, got str"),
    (dict(amount=True), TypeError, "got bool"),
    (dict(amount=np.bool_(True)), TypeError, "got bool"),
    (dict(amount=[10, 20]), ValueError, "amount: 2 values for 1 frame; accepted: one value per "
     "frame"),
    (dict(amount={1: 10, 2: -3}), ValueError, "amount[2]: -3 is outside the range"),
    (dict(amount={-1: 10, 2: 3}), ValueError, "amount key -1: -1 is not a frame number"),
    (dict(amount={}), ValueError, "amount: {} has no keys"),
    (dict(amount=200, variant="legacy"), ValueError, "from 0 to 100 (variant='legacy'"),
    (dict(seed=40000), ValueError, "seed: 40000 is outside the angle's range; accepted: degrees "
     "from -32768 to below 32768"),
    (dict(seed=1, phase=2), ValueError, "seed and phase set the same angle"),
    # Below 32768 but rounding to it in the angle's 16.16: the tool's own check, in Python's words.
    (dict(phase=32767.9999999999), ValueError, "seed/phase: 32767.999999999902 is outside the "
     "angle's range; accepted: degrees from -32768 to below 32768, or keys {frame: value}"),
    (dict(cycle=89), ValueError, "cycle: 89 is not a number of revolutions; accepted: 0 or None "
     "(no cycling), or a whole number from 1 to 88"),
    (dict(cycle=-1), ValueError, "cycle: -1 is not a number of revolutions"),
    (dict(cycle=2.0), TypeError, "cycle: expected an int, got float"),
    (dict(variant="new"), ValueError, "variant: 'new' is not a variant; accepted: 'current'"),
    (dict(alpha="middle"), ValueError, "alpha: 'middle' is not a place of alpha"),
    (dict(threads=0), ValueError, "threads: 0 is not a number of threads"),
    (dict(threads=2**70), ValueError, "is not a number of threads"),
    (dict(start_number=-2), ValueError, "start_number: -2 is not a frame number"),
    (dict(out=np.zeros((37, 29, 4), np.uint16)), ValueError, "out: an array of dtype uint16"),
    (dict(out=np.zeros((29, 37, 4), np.uint8)), ValueError, "cannot hold the result"),
    (dict(out=np.zeros((1, 37, 29, 4), np.uint8)), ValueError, "cannot hold the result"),
]


@pytest.mark.parametrize("arguments,error,message", BAD, ids=[str(b[0])[:40] for b in BAD])
def test_bad_arguments_leave_the_image(arguments, error, message):
    image = noisy()
    before = image.copy()
    with pytest.raises(error) as raised:
        spallow.apply(image, **{"amount": 40, "out": image, **arguments})
    assert message in str(raised.value)
    # Python's words: no option of the command line, no key syntax of its own.
    assert "--" not in str(raised.value) and "@" not in str(raised.value)
    np.testing.assert_array_equal(image, before)


# What Python code passes for a number: numpy's scalars (as indexing an array gives), Fraction.
NUMBERS = [dict(amount=np.int64(40)), dict(amount=np.float32(40)), dict(amount=Fraction(80, 2)),
           dict(amount=40, phase=np.int16(30), cycle=np.uint8(2), threads=np.int64(2))]


@pytest.mark.parametrize("case", NUMBERS, ids=lambda c: repr(c))
def test_numbers_of_other_types(case):
    image = noisy()
    plain = {k: (int(v) if k in ("cycle", "threads") else float(v)) for k, v in case.items()}
    np.testing.assert_array_equal(spallow.apply(image, noise="uniform-animation", **case),
                                  spallow.apply(image, noise="uniform-animation", **plain))


def test_cycle_0_is_no_cycling():
    image = noisy()
    settings = dict(noise="squared-animation", amount=60, phase=400)
    np.testing.assert_array_equal(spallow.apply(image, cycle=0, **settings),
                                  spallow.apply(image, **settings))
    assert not np.array_equal(spallow.apply(image, cycle=1, **settings),
                              spallow.apply(image, **settings))


BAD_IMAGES = [
    ([[1, 2, 3, 4]], TypeError, "image: expected a numpy array"),
    (np.zeros((4, 4), np.uint8), ValueError, "image: shape (4, 4) is not an image"),
    (np.zeros((4, 4, 3), np.uint8), ValueError, "(height, width, 4) for RGBA or ARGB"),
    (np.zeros((4, 4, 4), np.float64), TypeError, "image: dtype float64 is not supported"),
    (np.zeros((4, 4, 4), ">u2"), TypeError, "in the machine's byte order"),
]


@pytest.mark.parametrize("image,error,message", BAD_IMAGES, ids=[b[2][:30] for b in BAD_IMAGES])
def test_bad_images(image, error, message):
    with pytest.raises(error) as raised:
        spallow.apply(image, amount=10)
    assert message in str(raised.value)


def test_read_only_output():
    image = noisy()
    image.flags.writeable = False
    np.testing.assert_array_equal(spallow.apply(image, amount=0), image)
    with pytest.raises(ValueError) as raised:
        spallow.apply(image, amount=10, out=image)
    assert "out: the array is read-only" in str(raised.value)
    assert "numpy.array(img)" in str(raised.value)


def test_the_gil_is_released_while_rendering():
    # A batch of frames that all share one frame's memory, rendered in place. The batch doubles
    # until a render is long enough to see another thread run, however many cores render it.
    frame = noisy(3072, 2048).astype(np.uint16)
    stamps, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    ticker = threading.Thread(target=tick)
    ticker.start()
    durations = []
    try:
        while not stamps:
            time.sleep(0.001)
        for frames in (8 << n for n in range(8)):
            image = np.lib.stride_tricks.as_strided(frame, (frames,) + frame.shape,
                                                    (0,) + frame.strides, writeable=True)
            begin = time.perf_counter()
            spallow.apply(image, amount=50, noise="squared-animation", cycle=3, out=image)
            end = time.perf_counter()
            durations.append(end - begin)
            if end - begin > 0.1:
                break
    finally:
        stop.set()
        ticker.join()
    assert end - begin > 0.1, f"renders of {durations} s are too short to tell"
    # A render that held the GIL would let the other thread in only near its ends (Python's
    # switch interval is 5 ms), never in the middle half of its time.
    quarter = (end - begin) / 4
    inside = [t for t in stamps if begin + quarter < t < end - quarter]
    assert inside, f"no other thread ran during the {end - begin:.3f} s of the render"


def test_controls_are_what_spallow_params_json_prints_less_the_layout():
    printed = json.loads(subprocess.run([SPALLOW, "params", "--json"], check=True,
                                        capture_output=True, text=True).stdout)
    listed = spallow.controls()["controls"]
    assert [c["name"] for c in listed] == [c["name"] for c in printed["controls"]
                                           if not c["type"]["current"].startswith("group")]
    (noise,) = (c for c in listed if c["name"] == "Noise")
    assert [c["name"] for c in noise["choices"]] == NOISE
    assert all("name" in c for control in listed for c in control.get("choices", []))


def test_stub_choices_are_the_controls():
    stub = (pathlib.Path(spallow.__file__).parent / "__init__.pyi").read_text()
    names = {c["name"]: [x["name"] for x in c.get("choices", []) if "name" in x]
             for c in spallow.controls()["controls"]}
    for alias, control in [("Noise", "Noise"), ("OriginalAlpha", "Original Alpha"),
                           ("Overflow", "Overflow")]:
        literal = re.search(alias + r" = Literal\[([^\]]*)\]", stub).group(1)
        assert re.findall(r'"([^"]+)"', literal) == names[control]
    # help() shows the same choices and the defaults of the extension.
    signature = inspect.signature(spallow.apply)
    assert list(typing.get_args(signature.parameters["noise"].annotation)) == NOISE
    assert signature.parameters["original_alpha"].default == "clamp"
    assert "Literal['add', 'clamp', 'scale', 'edges']" in pydoc.render_doc(spallow.apply)


def test_docstrings():
    assert "original_alpha" in spallow.apply.__doc__
    assert spallow.__version__ in subprocess.run([SPALLOW, "--version"], check=True,
                                                 capture_output=True, text=True).stdout


def frames(count=5, height=23, width=17, dtype=np.uint8, seed=11):
    rng = np.random.default_rng(seed)
    if dtype == np.float32:
        return rng.random((count, height, width, 4), dtype=np.float32)
    return rng.integers(0, np.iinfo(dtype).max + 1, (count, height, width, 4), dtype=dtype)


# Per-frame values as a sequence or as keys {frame: value}, and what each frame gets.
PER_FRAME = {
    "sequence": (dict(amount=[0, 20, 40, 60, 80], phase=[0, 90, 180, 270, 360]),
                 [dict(amount=a, phase=p) for a, p in zip(range(0, 100, 20), range(0, 450, 90))]),
    "keys from start_number": (dict(amount={3: 10, 6: 70}, phase=(0, 1, 2, 3, 4), start_number=2),
                               [dict(amount=a, phase=p)
                                for p, a in enumerate([10, 10, 30, 50, 70])]),
    "one value for all": (dict(amount=45, seed=12), [dict(amount=45, seed=12)] * 5),
}


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("per_frame", PER_FRAME.values(), ids=PER_FRAME.keys())
def test_a_batch_is_its_frames_one_by_one(per_frame, dtype):
    batch_settings, frame_settings = per_frame
    batch = frames(dtype=dtype)
    settings = dict(noise="uniform-animation", original_alpha="edges")
    result = spallow.apply(batch, threads=3, **settings, **batch_settings)
    assert result.shape == batch.shape and result.dtype == batch.dtype
    for i, one in enumerate(frame_settings):
        np.testing.assert_array_equal(result[i], spallow.apply(batch[i], **settings, **one))
    # In place on a view of every other frame, frames reversed.
    view = batch[::-2]
    expected = spallow.apply(view.copy(), amount={5: 20, 1: 80}, **settings)
    spallow.apply(view, out=view, amount={5: 20, 1: 80}, **settings)
    np.testing.assert_array_equal(view, expected)


def test_keyed_uint16_batch_equals_spallow_stream():
    batch = frames(count=6, dtype=np.uint16)
    keys = dict(noise="squared-animation", amount={2: 15, 6: 75}, phase={3: 0, 7: 720})
    tool = subprocess.run([SPALLOW, "stream", "--size", "17x23", "--pix-fmt", "rgba64le",
                           "--start-number", "2", "--noise", "squared-animation", "--amount",
                           "15@2,75@6", "--phase", "0@3,720@7", "--quiet"],
                          input=batch.astype("<u2").tobytes(), check=True,
                          capture_output=True).stdout
    np.testing.assert_array_equal(spallow.apply(batch, start_number=2, threads=2, **keys),
                                  np.frombuffer(tool, "<u2").reshape(batch.shape))


def eight_bit(alpha):
    """The deep rule's 8-bit value, computed by numpy."""
    if alpha.dtype == np.uint16:
        return ((alpha.astype(np.uint64) * 255 + 32767) // 65535).astype(np.uint8)
    scaled = np.floor(alpha.astype(np.float64) * 255.0 + 0.5)
    return np.where(alpha > 0, np.where(alpha >= 1, 255, scaled), 0).astype(np.uint8)


def boundary_alphas():
    """Every uint16 value; floats at each side of every rounding edge, and the odd ones."""
    edges = ((np.arange(256) + 0.5) / 255).astype(np.float32)
    floats = np.concatenate([edges, np.nextafter(edges, 0), np.nextafter(edges, 2),
                             np.float32([0, -0.0, 1, 1.5, -1, np.inf, -np.inf, np.nan, 1e-45,
                                         np.nextafter(1, 0, dtype=np.float32)])])
    floats = np.resize(floats.astype(np.float32), 64 * 64)
    return {"uint16": np.arange(65536, dtype=np.uint16).reshape(256, 256),
            "float32": floats.reshape(64, 64)}


@pytest.mark.parametrize("kind", ["uint16", "float32"])
@pytest.mark.parametrize("threads", [1, 4])
def test_deep_alpha_at_every_rounding_edge(kind, threads):
    alpha = boundary_alphas()[kind]
    image = np.stack([alpha] * 4, axis=-1)
    a8 = eight_bit(alpha)
    settings = dict(amount=50, noise="uniform", original_alpha="add", overflow="clip")
    after8 = spallow.apply(np.stack([a8] * 4, axis=-1), **settings)[..., 3]
    result = spallow.apply(image, threads=threads, **settings)
    nearest = (after8.astype(np.uint16) * 257 if kind == "uint16"
               else (after8 / 255.0).astype(np.float32))
    expected = np.where(after8 == a8, alpha, nearest)
    np.testing.assert_array_equal(result[..., 3].view(f"u{alpha.itemsize}"),
                                  expected.view(f"u{alpha.itemsize}"))
    np.testing.assert_array_equal(result[..., :3], image[..., :3])
