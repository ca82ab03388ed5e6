"""The Python module against the spallow tool it shares its renderer and messages with."""

import json
import os
import pathlib
import re
import subprocess
import threading
import time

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
    (dict(noise="gaussian"), ValueError, '--noise: "gaussian" is not a choice of Noise; accepted: '
     "uniform, squared, uniform-animation, squared-animation"),
    (dict(noise=2), TypeError, "noise: expected a str"),
    (dict(original_alpha=""), ValueError, 'original_alpha: "" is not a value; accepted: add'),
    (dict(overflow="Wrap Back"), ValueError, "--overflow: "),
    (dict(amount=-1), ValueError, "--amount: -1 is outside the range"),
    (dict(amount=float("nan")), ValueError, "is not a finite number"),
    (dict(amount="40"), TypeError, "amount: expected a number, got str"),
    (dict(amount=True), TypeError, "amount: expected a number, got bool"),
    (dict(amount=200, variant="legacy"), ValueError, "Legacy variant"),
    (dict(seed=40000), ValueError, "outside the angle's range"),
    (dict(seed=1, phase=2), ValueError, "seed and phase set the same angle"),
    (dict(cycle=0), ValueError, '--cycle: "0" is not a number of revolutions'),
    (dict(cycle=2.0), TypeError, "cycle: expected an int, got float"),
    (dict(variant="new"), ValueError, '--variant: "new" is not a variant'),
    (dict(alpha="middle"), ValueError, 'alpha: "middle" is not a place of alpha'),
    (dict(threads=0), ValueError, "threads: 0 is not a number of threads"),
    (dict(threads=2**70), ValueError, "is not a number of threads"),
    (dict(out=np.zeros((37, 29, 4), np.uint16)), ValueError, "out: an array of dtype uint16"),
    (dict(out=np.zeros((29, 37, 4), np.uint8)), ValueError, "cannot hold the result"),
]


@pytest.mark.parametrize("arguments,error,message", BAD, ids=[str(b[0])[:40] for b in BAD])
def test_bad_arguments_leave_the_image(arguments, error, message):
    image = noisy()
    before = image.copy()
    with pytest.raises(error) as raised:
        spallow.apply(image, **{"amount": 40, "out": image, **arguments})
    assert message in str(raised.value)
    np.testing.assert_array_equal(image, before)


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
    with pytest.raises(ValueError, match="out: the array is read-only"):
        spallow.apply(image, amount=10, out=image)


def test_the_gil_is_released_while_rendering():
    # 16-bit samples go through an 8-bit frame and back: long enough to see another thread run.
    image = noisy(3072, 2048).astype(np.uint16)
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
        for _ in range(5):
            begin = time.perf_counter()
            spallow.apply(image, amount=50, noise="squared-animation", cycle=3, out=image)
            end = time.perf_counter()
            durations.append(end - begin)
            if end - begin > 0.04:
                break
    finally:
        stop.set()
        ticker.join()
    assert end - begin > 0.04, f"renders of {durations} s are too short to tell"
    # A render that held the GIL would let the other thread in only near its ends (Python's
    # switch interval is 5 ms), never in the middle half of its time.
    quarter = (end - begin) / 4
    inside = [t for t in stamps if begin + quarter < t < end - quarter]
    assert inside, f"no other thread ran during the {end - begin:.3f} s of the render"


def test_controls_are_what_spallow_params_json_prints():
    printed = subprocess.run([SPALLOW, "params", "--json"], check=True, capture_output=True,
                             text=True).stdout
    assert spallow.controls() == json.loads(printed)


def test_stub_choices_are_the_controls():
    stub = (pathlib.Path(spallow.__file__).parent / "__init__.pyi").read_text()
    names = {c["name"]: [x["name"] for x in c.get("choices", []) if "name" in x]
             for c in spallow.controls()["controls"]}
    for alias, control in [("Noise", "Noise"), ("OriginalAlpha", "Original Alpha"),
                           ("Overflow", "Overflow")]:
        literal = re.search(alias + r" = Literal\[([^\]]*)\]", stub).group(1)
        assert re.findall(r'"([^"]+)"', literal) == names[control]


def test_docstrings():
    assert "original_alpha" in spallow.apply.__doc__
    assert spallow.__version__ in subprocess.run([SPALLOW, "--version"], check=True,
                                                 capture_output=True, text=True).stdout
