// The npm package as a user gets it: the tarball installed into a scratch project and imported
// from there, its results compared byte for byte with spallow stream's for the same pixels.
//   node package_test.mjs TARBALL SPALLOW SCRATCH_DIR
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdirSync, rmSync, writeFileSync} from 'node:fs';
import {join, resolve} from 'node:path';
import {pathToFileURL} from 'node:url';
import test from 'node:test';

const [tarball, tool, scratch] = process.argv.slice(2).map((path) => resolve(path));
rmSync(scratch, {recursive: true, force: true});
mkdirSync(scratch, {recursive: true});
writeFileSync(join(scratch, 'package.json'), '{"name": "scratch", "private": true}\n');
execFileSync('npm', ['install', '--no-audit', '--no-fund', '--offline', tarball],
             {cwd: scratch, stdio: 'inherit'});
const packageUrl = pathToFileURL(join(scratch, 'node_modules', 'spallow', 'index.js'));
const spallow = await import(packageUrl);
const modules = {simd: await spallow.load('simd'), scalar: await spallow.load('scalar')};

// Every alpha from 0 to 255 with colour that tells pixels apart, at an odd width so vector tails
// show.
function fixture(width, height) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < width * height; ++i) {
    data.set([i & 255, (i * 7) & 255, (i * 13) & 255, (i * 37 + 11) & 255], 4 * i);
  }
  return {data, width, height};
}

const kOptions = {
  noise: 'noise',
  amount: 'amount',
  originalAlpha: 'original-alpha',
  overflow: 'overflow',
  seed: 'seed',
  phase: 'phase',
  cycle: 'cycle',
};

function toolArgs(options) {
  return Object.entries(options).flatMap(([key, value]) => [`--${kOptions[key]}`, String(value)]);
}

function toolRender(image, options) {
  const run = spawnSync(tool, ['stream', '--size', `${image.width}x${image.height}`, '--quiet',
                               '--jobs', '1', ...toolArgs(options)],
                        {input: image.data, maxBuffer: 1 << 26});
  assert.equal(run.status, 0, run.stderr.toString());
  return run.stdout;
}

// The tool's message for a bad option, its option names as the bindings' keywords.
function toolMessage(options) {
  const run = spawnSync(tool, ['stream', '--size', '1x1', ...toolArgs(options)], {input: ''});
  assert.equal(run.status, 2);
  return run.stderr.toString().trim().split('\n')[0]
      .replace(/^spallow stream: /, '').replace(/^error: /, '')
      .replace(/--([a-z-]+)/g, (_, name) => name.replace(/-([a-z])/g, (__, c) => c.toUpperCase()))
      .replace(/, or keys such as .*$/, '');
}

const kSettings = [
  {amount: 50},
  {noise: 'squared', amount: 73.25, originalAlpha: 'add', overflow: 'wrap', seed: 123.5},
  {noise: 'uniform', amount: 100, originalAlpha: 'scale', overflow: 'clip', seed: -720},
  {noise: 'squared', amount: 9999, originalAlpha: 'edges', seed: 32767.99},
  {noise: 'uniform-animation', amount: 40, originalAlpha: 'add', phase: 90},
  {noise: 'squared-animation', amount: 65, overflow: 'clip', phase: 271.3, cycle: 3},
  {noise: 'uniform-animation', amount: 10, originalAlpha: 'edges', phase: -45, cycle: 88},
  {noise: 'Squared-Animation', amount: 0.01, overflow: 'wrap', phase: 1e-5},
  {amount: 0, originalAlpha: 'scale'},
];

test('both modules give spallow stream\'s bytes for a table of settings', () => {
  const image = fixture(37, 9);
  for (const options of kSettings) {
    const expected = toolRender(image, options);
    for (const [kind, binding] of Object.entries(modules)) {
      const result = binding.apply(image, options);
      assert.ok(result.data instanceof Uint8ClampedArray, kind);
      assert.deepEqual(Buffer.from(result.data.buffer), expected,
                       `${kind} ${JSON.stringify(options)}`);
    }
  }
});

test('the modules are the ones asked for; the default is SIMD where the engine validates it', () => {
  assert.equal(modules.simd.kernel, 'WASM');
  assert.equal(modules.scalar.kernel, 'reference');
  assert.equal(spallow.kernel, 'WASM');
  // An engine without SIMD128, as the loader sees one.
  const code = `WebAssembly.validate = () => false;
    const {kernel} = await import(${JSON.stringify(packageUrl.href)});
    console.log(kernel);`;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', code]);
  assert.equal(run.stdout.toString().trim(), 'reference', run.stderr.toString());
});

test('in place, into another image, and a new one leave the input as asked', () => {
  const options = {noise: 'squared', amount: 60, originalAlpha: 'add'};
  const image = fixture(5, 4);
  const original = Uint8ClampedArray.from(image.data);
  const fresh = spallow.apply(image, options);
  assert.deepEqual(image.data, original);
  const other = {data: new Uint8Array(image.data.length), width: 5, height: 4};
  assert.equal(spallow.apply(image, {...options, out: other}), other);
  assert.deepEqual(Uint8ClampedArray.from(other.data), fresh.data);
  assert.equal(spallow.apply(image, {...options, out: image}), image);
  assert.deepEqual(image.data, fresh.data);
});

test('bands rendered apart as windows of the frame join to the whole frame', () => {
  const image = fixture(23, 17);
  const options = {noise: 'squared-animation', amount: 80, phase: 33, cycle: 2};
  const whole = spallow.apply(image, options);
  const joined = new Uint8ClampedArray(image.data.length);
  const rowBytes = image.width * 4;
  for (const [top, rows] of [[0, 5], [5, 1], [6, 11]]) {
    const band = {data: image.data.slice(top * rowBytes, (top + rows) * rowBytes),
                  width: image.width, height: rows};
    joined.set(spallow.apply(band, {...options, frame: {width: image.width, y: top}}).data,
               top * rowBytes);
  }
  assert.deepEqual(joined, whole.data);
});

test('bad options are refused with the tool\'s message', () => {
  const image = fixture(1, 1);
  for (const bad of [{noise: 'perlin'}, {originalAlpha: 'multiply'}, {amount: 10001},
                     {amount: -1}, {seed: 32768}, {phase: -40000}, {cycle: 0}, {cycle: 89}]) {
    assert.throws(() => spallow.apply(image, bad),
                  (e) => e instanceof RangeError && e.message === toolMessage(bad),
                  JSON.stringify(bad));
  }
});

test('wrong types and images are TypeErrors or RangeErrors that say what is accepted', () => {
  const image = fixture(2, 2);
  const cases = [
    [[image, {amount: '40'}], TypeError, 'amount: expected a number, got string'],
    [[image, {noise: 3}], TypeError, 'noise: expected a string (uniform, squared, '],
    [[image, {cycle: 1.5}], RangeError, 'cycle: "1.5" is not a number of revolutions'],
    [[image, {amount: NaN}], RangeError, 'amount: "NaN" is not a finite number'],
    [[image, {seed: 1, phase: 2}], RangeError, 'seed and phase set the same angle; accepted: one'],
    [[image, {amonut: 4}], TypeError, 'amonut: not an option; accepted: noise, amount,'],
    [[[1, 2, 3]], TypeError, 'image: expected an ImageData or {data, width, height}'],
    [[{data: new Uint8Array(15), width: 2, height: 2}], RangeError,
     'image: data holds 15 bytes, but 2 × 2 RGBA pixels are 16'],
    [[{data: new Uint8Array(0), width: 0, height: 0}], RangeError, 'image: width 0 is not a size'],
    [[image, {out: fixture(2, 3)}], RangeError, 'out: 2 × 3 cannot hold the result of 2 × 2'],
    [[image, {frame: {width: 1}}], RangeError, 'frame: {width: 1, x: 0, y: 0} does not hold'],
  ];
  for (const [args, type, start] of cases) {
    assert.throws(() => spallow.apply(...args),
                  (e) => e instanceof type && e.message.startsWith(start), start);
  }
});

test('controls() lists the table with the keywords apply takes', () => {
  const {controls} = spallow.controls();
  assert.deepEqual(controls.flatMap((c) => [c.keyword, c.aliasKeyword].filter(Boolean)),
                   ['noise', 'amount', 'originalAlpha', 'overflow', 'seed', 'phase', 'cycle']);
  const noise = controls.find((c) => c.keyword === 'noise');
  assert.deepEqual(noise.choices.filter((c) => c.name).map((c) => c.name),
                   ['uniform', 'squared', 'uniform-animation', 'squared-animation']);
});
