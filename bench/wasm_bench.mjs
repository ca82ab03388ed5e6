// The WebAssembly modules against the native kernels, per 1920×1080 frame, in one run:
//   node bench/wasm_bench.mjs [build/wasm] [build/release]
// Each noise type at Amount 50, Add and Wrap Back (as BM_Kernels), rendered in place in the
// module's memory (the effect alone) and through apply() (with the copies in and out), one
// thread. Printed as ratios: against a copy of the same frame timed in the same iteration
// (x_memcpy), and against the native SSE4 and AVX2 kernels of spallow_bench's BM_Kernels.
import {execFileSync} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {join, resolve} from 'node:path';
import {pathToFileURL} from 'node:url';

const [wasmBuild = 'build/wasm', nativeBuild = 'build/release'] =
    process.argv.slice(2).map((p) => resolve(p));
const width = 1920, height = 1080, bytes = width * height * 4, rounds = 40;
const kNoise = {1: 'uniform', 2: 'squared', 4: 'uniform-animation', 5: 'squared-animation'};

const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];

function frame() {
  const data = new Uint8ClampedArray(bytes);
  let s = 12345;
  for (let i = 0; i < bytes; ++i) data[i] = (s = (s * 1103515245 + 12345) >>> 0) >>> 24;
  return data;
}

async function instance(kind) {
  const {instance: i} = await WebAssembly.instantiate(
      readFileSync(join(wasmBuild, 'wasm', `spallow-${kind}.wasm`)),
      {env: {emscripten_notify_memory_growth() {}}, wasi_snapshot_preview1: {proc_exit() {}}});
  i.exports._initialize();
  return i.exports;
}

// Median render time and median render / copy ratio of rounds iterations, copy first in each.
function time(copy, render) {
  const renders = [], ratios = [];
  for (let r = 0; r < rounds; ++r) {
    const t0 = performance.now();
    copy();
    const t1 = performance.now();
    render();
    const t2 = performance.now();
    renders.push(t2 - t1);
    ratios.push((t2 - t1) / (t1 - t0));
  }
  return {ms: median(renders), xMemcpy: median(ratios)};
}

const source = frame();
const wasm = {};
for (const kind of ['simd', 'scalar']) {
  const x = await instance(kind);
  const block = x.spallow_alloc(bytes), copyBlock = x.spallow_alloc(bytes);
  const memory = () => new Uint8Array(x.memory.buffer);
  memory().set(source, block);
  const spallow = await import(pathToFileURL(join(wasmBuild, 'npm', 'spallow', 'index.js')));
  const binding = await spallow.load(kind);
  const image = {data: source, width, height};
  const target = {data: new Uint8ClampedArray(bytes), width, height};
  for (const noise of Object.keys(kNoise)) {
    // In the module's memory: the copy is memory.copy of the frame, as native memcpy.
    const alone = time(() => memory().copyWithin(copyBlock, block, block + bytes),
                       () => x.spallow_apply(block, block, width, height, Number(noise), 50, 1, 2,
                                             0, 0, width, 0, 0));
    const viaApply = time(() => target.data.set(source), () => binding.apply(image, {
      noise: kNoise[noise], amount: 50, originalAlpha: 'add', overflow: 'wrap-back', out: target,
    }));
    wasm[`${kind}/${noise}`] = {alone, viaApply};
  }
}

const json = JSON.parse(execFileSync(join(nativeBuild, 'bench', 'spallow_bench'), [
  '--benchmark_filter=BM_Kernels/(SSE4|AVX2)/width:1920/height:1080/',
  '--benchmark_format=json', '--benchmark_repetitions=5', '--benchmark_report_aggregates_only',
], {maxBuffer: 1 << 24}).toString());
const native = {};
for (const b of json.benchmarks.filter((b) => b.aggregate_name === 'median')) {
  const [, target, noise] = b.run_name.match(/BM_Kernels\/(\w+)\/.*noise:(\d)/);
  const perMs = {ns: 1e6, us: 1e3, ms: 1, s: 1e-3}[b.time_unit];
  native[`${target}/${noise}`] = {ms: b.real_time / perMs, xMemcpy: b.x_memcpy};
}

const f = (v) => v.toFixed(2).padStart(6);
console.log('1920×1080, Amount 50, Add, Wrap Back, one thread; medians of one run');
console.log('noise              | x_memcpy: wasm SIMD  scalar  SSE4   AVX2 | SIMD/SSE4 SIMD/AVX2 ' +
            'scalar/SIMD | apply()/alone');
for (const [noise, name] of Object.entries(kNoise)) {
  const simd = wasm[`simd/${noise}`], scalar = wasm[`scalar/${noise}`];
  const sse4 = native[`SSE4/${noise}`], avx2 = native[`AVX2/${noise}`];
  console.log(`${name.padEnd(18)} |        ${f(simd.alone.xMemcpy)} ${f(scalar.alone.xMemcpy)} ` +
              `${f(sse4.xMemcpy)} ${f(avx2.xMemcpy)} | ${f(simd.alone.ms / sse4.ms)}    ` +
              `${f(simd.alone.ms / avx2.ms)}    ${f(scalar.alone.ms / simd.alone.ms)}      | ` +
              `${f(simd.viaApply.ms / simd.alone.ms)}`);
}
