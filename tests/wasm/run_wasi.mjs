// Runs a standalone WebAssembly program under Node's WASI, with its arguments, and exits with
// its status: node run_wasi.mjs PROGRAM.wasm [ARGS...]
import {readFile} from 'node:fs/promises';
import {WASI} from 'node:wasi';

const [program, ...args] = process.argv.slice(2);
const wasi = new WASI({version: 'preview1', args: [program, ...args], env: process.env,
                       returnOnExit: true});
const module = await WebAssembly.compile(await readFile(program));
// Emscripten's own imports: memory growth needs no notice here, and the file-system calls that
// WASI lacks (GoogleTest's folder helpers, unused by the tests) report ENOSYS.
const env = {emscripten_notify_memory_growth() {}};
for (const {module: from, name} of WebAssembly.Module.imports(module)) {
  if (from === 'env' && !(name in env)) env[name] = () => -52;
}
const instance = await WebAssembly.instantiate(module, {...wasi.getImportObject(), env});
process.exitCode = wasi.start(instance);
