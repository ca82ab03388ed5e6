// The npm package's loader (appended to core.js by the build): the modules beside this file,
// read from disk under Node and fetched elsewhere; SIMD where the engine validates it.

async function moduleBytes(name) {
  const url = new URL(name, import.meta.url);
  if (url.protocol === 'file:' && typeof process !== 'undefined' && process.versions?.node) {
    const {readFile} = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`spallow: ${url} could not be loaded (${response.status})`);
  return response.arrayBuffer();
}

export async function load(kind = 'auto') {
  if (!['auto', 'simd', 'scalar'].includes(kind)) {
    throw new RangeError(`kind: ${JSON.stringify(kind)} is not a module; accepted: auto, simd, ` +
                         'scalar');
  }
  if (kind !== 'scalar') {
    const simd = await moduleBytes('spallow-simd.wasm');
    if (WebAssembly.validate(simd)) return instantiate(simd);
    if (kind === 'simd') throw new Error('spallow: this engine has no WebAssembly SIMD128');
  }
  return instantiate(await moduleBytes('spallow-scalar.wasm'));
}

const fastest = await load();
export const {apply, controls, kernel} = fastest;
