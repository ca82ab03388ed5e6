// Assembles the npm package and the page's script from the built modules, at build time:
//   node make-package.mjs SOURCE_DIR SIMD.wasm SCALAR.wasm VERSION PACKAGE_DIR PAGE_SCRIPT
// The TypeScript declarations are written from the declaration table the module itself holds,
// so their choices are the tool's.
import {mkdirSync, readFileSync, writeFileSync, copyFileSync} from 'node:fs';
import {join} from 'node:path';

const [source, simdPath, scalarPath, version, packageDir, pageScript] = process.argv.slice(2);
const core = readFileSync(join(source, 'package', 'core.js'), 'utf8');
mkdirSync(packageDir, {recursive: true});

writeFileSync(join(packageDir, 'index.js'),
              core + '\n' + readFileSync(join(source, 'package', 'module.js'), 'utf8'));
copyFileSync(simdPath, join(packageDir, 'spallow-simd.wasm'));
copyFileSync(scalarPath, join(packageDir, 'spallow-scalar.wasm'));
writeFileSync(join(packageDir, 'package.json'),
              readFileSync(join(source, 'package', 'package.json.in'), 'utf8')
                  .replace('@PROJECT_VERSION@', version));

// The table, from the scalar module (any engine runs it).
const {instance} = await WebAssembly.instantiate(readFileSync(scalarPath), {
  env: {emscripten_notify_memory_growth() {}},
  wasi_snapshot_preview1: {proc_exit() {}},
});
instance.exports._initialize();
const memory = new Uint8Array(instance.exports.memory.buffer);
const at = instance.exports.spallow_controls_json();
const table = JSON.parse(new TextDecoder().decode(memory.subarray(at, memory.indexOf(0, at))));
const camel = (option) => option.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
const members = table.controls.flatMap((c) => {
  const doc = `  /** ${c.name}: ${c.help}. */\n`;
  const names = c.alias ? [c.option, c.alias] : [c.option];
  let type = 'number';
  if (c.kind === 'choice') {
    type = c.choices.filter((x) => x.name).map((x) => JSON.stringify(x.name)).join(' | ');
  }
  if (c.kind === 'integer') type = 'number | null';
  return names.map((name) => `${doc}  ${camel(name)}?: ${type};\n`);
});
const declarations = readFileSync(join(source, 'package', 'index.d.ts.in'), 'utf8')
                         .replace('@OPTIONS@', members.join(''));
writeFileSync(join(packageDir, 'index.d.ts'), declarations);

const base64 = (path) => readFileSync(path).toString('base64');
writeFileSync(pageScript, '(function () {\n"use strict";\nconst kModules = {simd: "' +
                              base64(simdPath) + '", scalar: "' + base64(scalarPath) + '"};\n' +
                              core + '\n' +
                              readFileSync(join(source, 'package', 'page-script.js'), 'utf8') +
                              '})();\n');
