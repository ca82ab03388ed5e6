// The page's loader (appended to core.js by the build, with the modules' bytes): a classic script,
// since module scripts and fetch are refused from file://. Sets globalThis.Spallow.ready.

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

globalThis.Spallow = {
  load(kind = 'auto') {
    const simd = decodeBase64(kModules.simd);
    const useSimd = kind === 'simd' || (kind === 'auto' && WebAssembly.validate(simd));
    return instantiate(useSimd ? simd : decodeBase64(kModules.scalar));
  },
};
globalThis.Spallow.ready = globalThis.Spallow.load();
