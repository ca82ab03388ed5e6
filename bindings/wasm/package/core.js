// The binding over one instantiated module: options checked against the declaration table, with
// the tool's messages, and the pixels copied into the module's memory, rendered there and copied
// back. Shared by the npm package (as a module) and the page (as a classic script).

const kImports = {
  env: {emscripten_notify_memory_growth() {}},
  wasi_snapshot_preview1: {
    proc_exit(code) {
      throw new Error(`spallow: the WebAssembly module stopped (exit ${code})`);
    },
  },
};

// 'original-alpha' -> 'originalAlpha', as the Python module's keyword original_alpha.
function camelCase(option) {
  return option.replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());
}

function typeOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'Array';
  if (typeof value === 'object') return value.constructor?.name ?? 'object';
  return typeof value;
}

function shown(value) {
  return typeof value === 'string' ? JSON.stringify(value) : String(value);
}

function isPixelArray(data) {
  return data instanceof Uint8ClampedArray || data instanceof Uint8Array;
}

const kImageAccepted = 'an ImageData or {data, width, height} with data a Uint8ClampedArray or ' +
    'Uint8Array of width × height × 4 RGBA bytes';

function checkImage(image, name) {
  if (image === null || typeof image !== 'object' || !isPixelArray(image.data)) {
    throw new TypeError(`${name}: expected ${kImageAccepted}, got ${typeOf(image)}`);
  }
  const {width, height} = image;
  for (const [side, value] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(value) || value < 1 || value > 0x7fffffff) {
      throw new RangeError(`${name}: ${side} ${shown(value)} is not a size; accepted: a whole ` +
                           'number from 1 to 2147483647');
    }
  }
  if (image.data.length !== width * height * 4) {
    throw new RangeError(`${name}: data holds ${image.data.length} bytes, but ${width} × ` +
                         `${height} RGBA pixels are ${width * height * 4}; accepted: ` +
                         kImageAccepted);
  }
}

function bind(instance) {
  const x = instance.exports;
  x._initialize();
  const text = (pointer) => {
    const bytes = new Uint8Array(x.memory.buffer, pointer);
    return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
  };
  const table = JSON.parse(text(x.spallow_controls_json()));
  for (const control of table.controls) {
    control.keyword = camelCase(control.option);
    if (control.alias) control.aliasKeyword = camelCase(control.alias);
  }
  const kernel = text(x.spallow_kernel_target());
  const byIndex = new Map(table.controls.map((c) => [c.index, c]));
  const [noise, amount, originalAlpha, overflow, angle, cycle] =
      [1, 2, 3, 4, 5, 8].map((index) => byIndex.get(index));
  const keywords = [noise, amount, originalAlpha, overflow, angle, cycle].flatMap(
      (c) => (c.aliasKeyword ? [c.keyword, c.aliasKeyword] : [c.keyword]));
  const known = new Set([...keywords, 'out', 'frame']);

  function choiceNames(control) {
    return control.choices.filter((c) => c.name).map((c) => c.name).join(', ');
  }

  function choice(control, value) {
    if (value === undefined) value = control.default;
    const accepted = choiceNames(control);
    if (typeof value !== 'string') {
      throw new TypeError(`${control.keyword}: expected a string (${accepted}), got ` +
                          typeOf(value));
    }
    if (value === '') {
      throw new RangeError(`${control.keyword}: "" is not a value; accepted: ${accepted}`);
    }
    const wanted = value.toLowerCase();
    const found = control.choices.find((c) => c.name && c.name === wanted);
    if (!found) {
      throw new RangeError(`${control.keyword}: "${value}" is not a choice of ${control.name}; ` +
                           `accepted: ${accepted}`);
    }
    return found.value;
  }

  function number(name, value) {
    if (typeof value !== 'number') {
      throw new TypeError(`${name}: expected a number, got ${typeOf(value)}`);
    }
    return value;
  }

  function amountOf(value) {
    if (value === undefined) return amount.default;
    number(amount.keyword, value);
    const [low, high] = amount.valid;
    const accepted = `; accepted: a number from ${low} to ${high} (Current variant, where the ` +
        'slider\'s full travel is 100)';
    if (!Number.isFinite(value)) {
      throw new RangeError(`${amount.keyword}: "${value}" is not a finite number${accepted}`);
    }
    if (!(value >= low && value <= high)) {
      throw new RangeError(`${amount.keyword}: ${value} is outside the range${accepted}`);
    }
    return value;
  }

  function degreesOf(options) {
    const seed = options[angle.keyword];
    const phase = options[angle.aliasKeyword];
    if (seed !== undefined && phase !== undefined) {
      throw new RangeError(`${angle.keyword} and ${angle.aliasKeyword} set the same angle; ` +
                           'accepted: one of them');
    }
    const name = seed !== undefined ? angle.keyword : angle.aliasKeyword;
    const value = seed !== undefined ? seed : phase;
    if (value === undefined) return angle.default;
    number(name, value);
    // Named as the tool names the angle: either keyword sets it.
    const both = `${angle.keyword}/${angle.aliasKeyword}`;
    if (!Number.isFinite(value)) {
      throw new RangeError(`${both}: "${value}" is not a number; accepted: degrees`);
    }
    if (!(value >= -32768 && value < 32768)) {
      throw new RangeError(`${both}: ${value} is outside the angle's range; accepted: degrees ` +
                           'from -32768 to below 32768');
    }
    return value;
  }

  function cycleOf(value) {
    if (value === undefined || value === null) return 0;
    number(cycle.keyword, value);
    const [low, high] = cycle.valid;
    if (!Number.isInteger(value) || value < low || value > high) {
      throw new RangeError(`${cycle.keyword}: "${value}" is not a number of revolutions; ` +
                           `accepted: a whole number from ${low} to ${high}`);
    }
    return value;
  }

  function frameOf(frame, image) {
    if (frame === undefined) return {width: image.width, x: 0, y: 0};
    const accepted = 'accepted: {width, x, y}, whole numbers with x + the image\'s width ' +
        'within width, and x and y from 0';
    if (frame === null || typeof frame !== 'object') {
      throw new TypeError(`frame: expected {width, x, y}, got ${typeOf(frame)}`);
    }
    const {width, x: left = 0, y: top = 0} = frame;
    const whole = [width, left, top].every((v) => Number.isInteger(v) && v >= 0 && v <= 0x7fffffff);
    if (!whole || left + image.width > width) {
      throw new RangeError(`frame: {width: ${width}, x: ${left}, y: ${top}} does not hold a ` +
                           `${image.width} pixels wide image; ${accepted}`);
    }
    return {width, x: left, y: top};
  }

  // Grown as needed and kept, so a sequence of frames allocates once.
  let block = 0;
  let capacity = 0;

  function apply(image, options = {}) {
    checkImage(image, 'image');
    if (options === null || typeof options !== 'object') {
      throw new TypeError(`options: expected an object, got ${typeOf(options)}`);
    }
    for (const key of Object.keys(options)) {
      if (!known.has(key)) {
        throw new TypeError(`${key}: not an option; accepted: ${[...known].join(', ')}`);
      }
    }
    const settings = [
      choice(noise, options[noise.keyword]),
      amountOf(options[amount.keyword]),
      choice(originalAlpha, options[originalAlpha.keyword]),
      choice(overflow, options[overflow.keyword]),
      degreesOf(options),
      cycleOf(options[cycle.keyword]),
    ];
    const frame = frameOf(options.frame, image);
    let out = options.out;
    if (out !== undefined) {
      checkImage(out, 'out');
      if (out.width !== image.width || out.height !== image.height) {
        throw new RangeError(`out: ${out.width} × ${out.height} cannot hold the result of ` +
                             `${image.width} × ${image.height}; accepted: an image of the same ` +
                             'size, or the image itself');
      }
    }
    const bytes = image.data.length;
    if (bytes > capacity) {
      if (block) x.spallow_free(block);
      block = x.spallow_alloc(bytes);
      if (!block) {
        capacity = 0;
        throw new RangeError(`image: ${image.width} × ${image.height} does not fit in the ` +
                             'WebAssembly memory; accepted: a smaller image, or bands of it');
      }
      capacity = bytes;
    }
    new Uint8Array(x.memory.buffer, block, bytes).set(image.data);
    x.spallow_apply(block, block, image.width, image.height, ...settings, frame.width, frame.x,
                    frame.y);
    const result = new Uint8Array(x.memory.buffer, block, bytes);
    if (out === undefined) {
      const data = new image.data.constructor(result);
      out = typeof ImageData !== 'undefined' && image instanceof ImageData ?
          new ImageData(data, image.width, image.height) :
          {data, width: image.width, height: image.height};
    } else {
      out.data.set(result);
    }
    return out;
  }

  // A copy, so a caller cannot change what apply checks against.
  const controls = () => JSON.parse(JSON.stringify(table));
  return {apply, controls, kernel};
}

async function instantiate(bytes) {
  const {instance} = await WebAssembly.instantiate(bytes, kImports);
  return bind(instance);
}
