// The page: an image in, every control of the declaration table as a form control, the result
// over a checkerboard, the animated types as a loop, the exact bytes as a PNG, and the same
// settings as the tool's command line and the Python call. A classic script, so that it runs
// from file:// as from a server.
'use strict';

(async function () {
  const spallow = await Spallow.ready;
  const table = spallow.controls().controls;
  const $ = (id) => document.getElementById(id);
  const form = $('settings');
  const canvas = $('result');
  const context = canvas.getContext('2d');
  const control = (index) => table.find((c) => c.index === index);
  const [noise, amount, originalAlpha, overflow, angle, cycle] =
      [1, 2, 3, 4, 5, 8].map(control);
  const fields = {};

  function add(element, text, keyword) {
    const label = document.createElement('label');
    label.htmlFor = element.id = `control-${keyword}`;
    label.textContent = text;
    label.title = element.title = element.title || '';
    form.append(label, element);
    return label;
  }

  function slider(keyword, low, high, step, value) {
    const input = document.createElement('input');
    Object.assign(input, {type: 'range', min: low, max: high, step, value});
    const output = document.createElement('output');
    const label = add(input, '', keyword);
    label.append(output);
    fields[keyword] = {input, output, label};
    return fields[keyword];
  }

  for (const c of [noise, originalAlpha, overflow]) {
    const select = document.createElement('select');
    for (const choice of c.choices) {
      if (choice.separator) continue;
      select.add(new Option(choice.label, choice.name, false, choice.name === c.default));
    }
    select.title = c.help;
    add(select, c.name, c.option);
    fields[c.keyword] = {input: select};
  }
  // Amount as its slider's travel; the angle once round, which covers every phase and as many
  // seeds as a user would try.
  const amountField = slider(amount.keyword, amount.slider[0], amount.slider[1],
                             10 ** -amount.precision, amount.default);
  amountField.text = amount.name;
  const angleField = slider('angle', 0, 360, 0.1, angle.default);
  const cycleBox = document.createElement('input');
  cycleBox.type = 'checkbox';
  const cycleLabel = add(cycleBox, '', 'cycle-noise');
  cycleLabel.className = 'inline';
  cycleLabel.prepend(cycleBox);
  cycleLabel.append(cycle.label);
  const cycleField = slider(cycle.keyword, cycle.slider[0], cycle.slider[1], 1, cycle.slider[0]);
  cycleField.text = cycle.name;

  const isAnimated = () => noise.choices.find((c) => c.name === fields.noise.input.value).animated;

  // The options apply() takes, only those that differ from the defaults.
  function options() {
    const o = {};
    for (const c of [noise, originalAlpha, overflow]) {
      if (fields[c.keyword].input.value !== c.default) o[c.keyword] = fields[c.keyword].input.value;
    }
    o.amount = Number(amountField.input.value);
    const degrees = Number(angleField.input.value);
    if (degrees !== angle.default) o[isAnimated() ? angle.aliasKeyword : angle.keyword] = degrees;
    if (cycleBox.checked) o.cycle = Number(cycleField.input.value);
    return o;
  }

  function optionName(keyword) {
    const c = table.find((t) => t.keyword === keyword || t.aliasKeyword === keyword);
    return c.keyword === keyword ? c.option : c.alias;
  }

  function describe(o) {
    const args = Object.entries(o).map(([k, v]) => `--${optionName(k)} ${v}`);
    const keywords = Object.entries(o).map(
        ([k, v]) => `${optionName(k).replace(/-/g, '_')}=${typeof v === 'string' ? `"${v}"` : v}`);
    $('command').textContent = ['spallow render in.png out.png', ...args].join(' ');
    $('python').textContent = `spallow.apply(image, ${keywords.join(', ')})`;
  }

  let source = null;
  const page = {result: null, source: null, options, frameTimes: []};
  window.spallowPage = page;

  function render() {
    if (!source) return;
    const o = options();
    const started = performance.now();
    page.result = spallow.apply(source, o);
    context.putImageData(page.result, 0, 0);
    const ms = performance.now() - started;
    page.frameTimes.push(ms);
    if (page.frameTimes.length > 60) page.frameTimes.shift();
    const average = page.frameTimes.reduce((a, b) => a + b, 0) / page.frameTimes.length;
    $('status').textContent = `${source.width} × ${source.height}, ${spallow.kernel} kernels: ` +
        `${ms.toFixed(1)} ms a frame (render and putImageData; ${average.toFixed(1)} ms on ` +
        'average)';
    describe(o);
  }

  function refresh() {
    const animated = isAnimated();
    angleField.label.firstChild.textContent = animated ? angle.labels.animated :
                                                         angle.labels.static;
    amountField.label.firstChild.textContent = amountField.text;
    cycleField.label.firstChild.textContent = cycleField.text;
    for (const field of [amountField, angleField, cycleField]) {
      field.output.textContent = field.input.value;
    }
    cycleField.input.disabled = !cycleBox.checked;
    cycleField.label.classList.toggle('off', !cycleBox.checked);
    $('play').disabled = !animated;
    if (!animated) $('play').checked = false;
    render();
  }
  for (const field of [amountField, angleField, cycleField]) {
    field.label.prepend(document.createTextNode(''));
  }
  form.addEventListener('input', refresh);
  form.addEventListener('change', refresh);

  function show(image) {
    source = page.source = image;
    canvas.width = image.width;
    canvas.height = image.height;
    page.frameTimes = [];
    refresh();
  }

  // The tool's kind of test image: a soft-edged disc with a colour ramp, alpha from 0 to 255.
  function testImage(width = 512, height = 288) {
    const image = new ImageData(width, height);
    const d = image.data;
    for (let y = 0; y < height; ++y) {
      for (let x = 0; x < width; ++x) {
        const i = 4 * (y * width + x);
        const r = Math.hypot(x - width / 2, y - height / 2) / (0.42 * height);
        d[i] = (255 * x) / width;
        d[i + 1] = (255 * y) / height;
        d[i + 2] = 160;
        d[i + 3] = Math.round(255 * Math.min(1, Math.max(0, (1.15 - r) / 0.3)));
      }
    }
    return image;
  }
  page.testImage = testImage;
  page.show = show;

  // The file's own RGBA bytes: read back from a WebGL texture, which keeps straight alpha. A 2D
  // canvas stores premultiplied colour and would change it under partial alpha, so it is only
  // the fallback where WebGL is missing.
  function pixelsOf(bitmap) {
    const {width, height} = bitmap;
    const gl = new OffscreenCanvas(width, height).getContext('webgl2', {premultipliedAlpha: false});
    if (gl) {
      gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
      gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
      gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
      gl.bindFramebuffer(gl.FRAMEBUFFER, gl.createFramebuffer());
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D,
                              gl.getParameter(gl.TEXTURE_BINDING_2D), 0);
      const image = new ImageData(width, height);
      gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, image.data);
      gl.getExtension('WEBGL_lose_context')?.loseContext();
      return {image, exact: true};
    }
    const c = new OffscreenCanvas(width, height).getContext('2d');
    c.drawImage(bitmap, 0, 0);
    return {image: c.getImageData(0, 0, width, height), exact: false};
  }

  async function open(file) {
    if (!file) return;
    let decoded;
    try {
      const bitmap = await createImageBitmap(file, {premultiplyAlpha: 'none',
                                                    colorSpaceConversion: 'none'});
      decoded = pixelsOf(bitmap);
    } catch (e) {
      $('status').textContent = `${file.name}: not an image this browser reads (${e.message})`;
      return;
    }
    show(decoded.image);
    if (!decoded.exact) {
      $('status').textContent += '. Without WebGL here, colour under partial alpha is as a ' +
          'canvas stores it, not exactly the file\'s.';
    }
  }
  $('file').addEventListener('change', (e) => open(e.target.files[0]));
  $('test-image').addEventListener('click', () => show(testImage()));
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    open(e.dataTransfer.files[0]);
  });

  // The loop: the phase advances a degree a frame, and wraps at a turn (a revolution of cycle).
  function tick() {
    if (!$('play').checked) return;
    const next = (Number(angleField.input.value) + 1) % 360;
    angleField.input.value = next;
    angleField.output.textContent = next.toFixed(1);
    render();
    requestAnimationFrame(tick);
  }
  $('play').addEventListener('change', () => {
    page.frameTimes = [];
    requestAnimationFrame(tick);
  });

  $('download').addEventListener('click', async () => {
    if (!page.result) return;
    const blob = await encodePng(page.result);
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = 'spallow.png';
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  });
  page.encodePng = encodePng;

  show(testImage());
  page.readyAt = performance.now();  // since navigation began: the page's load time
})();

// A PNG of exactly these RGBA bytes. A canvas's own toBlob would encode its premultiplied store,
// which changes colour under partial alpha.
async function encodePng(image) {
  const {width, height, data} = image;
  const rows = new Uint8Array((width * 4 + 1) * height);
  for (let y = 0; y < height; ++y) {
    rows.set(data.subarray(y * width * 4, (y + 1) * width * 4), y * (width * 4 + 1) + 1);
  }
  const zlib = new Uint8Array(
      await new Response(new Blob([rows]).stream().pipeThrough(new CompressionStream('deflate')))
          .arrayBuffer());
  const crcTable = new Uint32Array(256).map((_, n) => {
    for (let k = 0; k < 8; ++k) n = n & 1 ? 0xedb88320 ^ (n >>> 1) : n >>> 1;
    return n;
  });
  const chunk = (type, body) => {
    const bytes = new Uint8Array(12 + body.length);
    const view = new DataView(bytes.buffer);
    view.setUint32(0, body.length);
    bytes.set([...type].map((c) => c.charCodeAt(0)), 4);
    bytes.set(body, 8);
    let crc = 0xffffffff;
    for (const b of bytes.subarray(4, 8 + body.length)) crc = crcTable[(crc ^ b) & 255] ^ (crc >>> 8);
    view.setUint32(8 + body.length, (crc ^ 0xffffffff) >>> 0);
    return bytes;
  };
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header.set([8, 6, 0, 0, 0], 8);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  const signature = [137, 80, 78, 71, 13, 10, 26, 10];
  return new Blob([new Uint8Array(signature), chunk('IHDR', header), chunk('IDAT', zlib),
                   chunk('IEND', new Uint8Array(0))], {type: 'image/png'});
}
