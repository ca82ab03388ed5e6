// The page in the system's headless Chromium, served from 127.0.0.1 and opened from file://: its
// ImageData bytes for a table of settings against spallow stream's for the same pixels, its
// controls driven as a user would, the loop, the PNG download, and a screenshot.
//   node page_test.mjs WEB_DIR SPALLOW NODE_MODULES_DIR SCREENSHOT
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {createReadStream, writeFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {createRequire} from 'node:module';
import {dirname, extname, join, resolve} from 'node:path';
import {pathToFileURL} from 'node:url';
import {inflateSync} from 'node:zlib';
import test from 'node:test';

const [web, tool, modules, screenshot] = process.argv.slice(2).map((path) => resolve(path));
const puppeteer = createRequire(join(modules, 'node_modules', 'x.js'))('puppeteer-core');

const kTypes = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css'};
const server = createServer((request, response) => {
  const name = new URL(request.url, 'http://127.0.0.1').pathname.replace(/^\/$/, '/index.html');
  const path = join(web, name);
  if (!path.startsWith(web + '/') || !kTypes[extname(path)]) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, {'Content-Type': kTypes[extname(path)]});
  createReadStream(path).on('error', () => response.end()).pipe(response);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await puppeteer.launch({
  executablePath: process.env.SPALLOW_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  // The sandbox cannot start as root (CI runs so); elsewhere it stays on.
  args: process.getuid() === 0 ? ['--no-sandbox'] : [],
});
const page = await browser.newPage();
await page.setViewport({width: 1100, height: 760});
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));
await page.goto(url);
await page.waitForFunction(() => window.spallowPage?.result);

test.after(async () => {
  await browser.close();
  server.close();
});

const toBase64 = (data) => {
  let text = '';
  for (let i = 0; i < data.length; i += 0x8000) {
    text += String.fromCharCode(...data.subarray(i, i + 0x8000));
  }
  return btoa(text);
};

// The page's source and result bytes and its options, as they are now.
async function state(p = page) {
  const s = await p.evaluate((encode) => {
    const toBase64 = new Function(`return ${encode}`)();
    const {source, result, options} = window.spallowPage;
    return {source: toBase64(source.data), result: toBase64(result.data), width: source.width,
            height: source.height, options: options(),
            command: document.getElementById('command').textContent};
  }, toBase64.toString());
  return {...s, source: Buffer.from(s.source, 'base64'), result: Buffer.from(s.result, 'base64')};
}

const kNames = {originalAlpha: 'original-alpha'};
function toolRender({source, width, height, options}) {
  const args = Object.entries(options).flatMap(([k, v]) => [`--${kNames[k] ?? k}`, String(v)]);
  const run = spawnSync(tool, ['stream', '--size', `${width}x${height}`, '--quiet', ...args],
                        {input: source, maxBuffer: 1 << 26});
  assert.equal(run.status, 0, run.stderr.toString());
  return {bytes: run.stdout, args};
}

async function expectToolBytes() {
  const s = await state();
  const expected = toolRender(s);
  assert.ok(s.result.equals(expected.bytes), JSON.stringify(s.options));
  assert.equal(s.command, ['spallow render in.png out.png', ...expected.args].join(' '));
  return s;
}

async function set(id, value) {
  await page.$eval(`#control-${id}`, (element, v) => {
    if (element.type === 'checkbox') element.checked = v; else element.value = v;
    element.dispatchEvent(new Event('change', {bubbles: true}));
  }, value);
}

test('the page renders the tool\'s bytes for a table of settings', async () => {
  const table = [
    {noise: 'uniform', amount: 50, 'original-alpha': 'clamp', overflow: 'wrap-back', angle: 0},
    {noise: 'squared', amount: 73.4, 'original-alpha': 'add', overflow: 'wrap', angle: 123.5},
    {noise: 'uniform-animation', amount: 100, 'original-alpha': 'edges', overflow: 'clip',
     angle: 271.3},
    {noise: 'squared-animation', amount: 40, 'original-alpha': 'scale', angle: 90,
     'cycle-noise': true, cycle: 7},
  ];
  for (const settings of table) {
    await set('cycle-noise', false);
    for (const [id, value] of Object.entries(settings)) await set(id, value);
    await expectToolBytes();
  }
  assert.deepEqual(errors, []);
});

test('a user choosing a noise and moving sliders gets the tool\'s bytes', async () => {
  await set('cycle-noise', false);
  await set('cycle', 3);
  await page.select('#control-noise', 'squared-animation');
  await page.click('#control-cycle-noise');
  await page.focus('#control-cycle');
  await page.keyboard.press('ArrowLeft');
  await page.focus('#control-amount');
  for (let i = 0; i < 5; ++i) await page.keyboard.press('ArrowRight');
  await page.focus('#control-angle');
  await page.keyboard.press('End');
  const s = await expectToolBytes();
  assert.equal(s.options.noise, 'squared-animation');
  assert.equal(s.options.phase, 360);
  assert.equal(s.options.cycle, 2);
  const label = await page.$eval('label[for=control-angle]', (l) => l.firstChild.textContent);
  assert.equal(label, 'Noise Phase');
  await page.select('#control-noise', 'uniform');
  assert.equal(await page.$eval('label[for=control-angle]', (l) => l.firstChild.textContent),
               'Random Seed');
  assert.equal((await expectToolBytes()).options.seed, 360);
});

test('the loop plays the animated noise, each frame the tool\'s', async () => {
  await page.select('#control-noise', 'uniform-animation');
  const before = (await state()).options.phase;
  await page.click('#play');
  await page.waitForFunction((n) => window.spallowPage.frameTimes.length >= n, {}, 5);
  await page.click('#play');
  const s = await expectToolBytes();
  assert.notEqual(s.options.phase, before);
});

test('download PNG holds the result\'s exact bytes', async () => {
  const {result, width, height} = await state();
  const png = Buffer.from(await page.evaluate(async (encode) => {
    const toBase64 = new Function(`return ${encode}`)();
    const blob = await window.spallowPage.encodePng(window.spallowPage.result);
    return toBase64(new Uint8Array(await blob.arrayBuffer()));
  }, toBase64.toString()), 'base64');
  assert.equal(png.readUInt32BE(16), width);
  assert.equal(png.readUInt32BE(20), height);
  const idat = png.indexOf('IDAT');
  const rows = inflateSync(png.subarray(idat + 4, idat + 4 + png.readUInt32BE(idat - 4)));
  const pixels = Buffer.concat(Array.from({length: height}, (_, y) =>
      rows.subarray(y * (4 * width + 1) + 1, (y + 1) * (4 * width + 1))));
  assert.ok(pixels.equals(result));
});

test('an image opened with the file picker keeps its exact bytes', async () => {
  // Colour under partial and zero alpha, which a canvas's premultiplied store would change.
  const width = 31, height = 7;
  const pixels = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; ++i) {
    pixels.set([(i * 53) & 255, (i * 29 + 7) & 255, (i * 11) & 255, (i * 37) & 255], 4 * i);
  }
  const png = Buffer.from(await page.evaluate(async (encode, bytes, w, h) => {
    const toBase64 = new Function(`return ${encode}`)();
    const data = Uint8ClampedArray.from(atob(bytes), (c) => c.charCodeAt(0));
    const blob = await window.spallowPage.encodePng(new ImageData(data, w, h));
    return toBase64(new Uint8Array(await blob.arrayBuffer()));
  }, toBase64.toString(), pixels.toString('base64'), width, height), 'base64');
  const path = join(dirname(screenshot), 'opened.png');
  writeFileSync(path, png);
  const input = await page.$('#file');
  await input.uploadFile(path);
  await page.waitForFunction((w) => window.spallowPage.source.width === w, {}, width);
  const s = await expectToolBytes();
  assert.ok(s.source.equals(pixels));
});

test('bands rendered in Web Workers join to the page\'s whole frame', async () => {
  await page.click('#test-image');
  await set('noise', 'squared-animation');
  await set('amount', 70);
  const same = await page.evaluate(async () => {
    const {source, result, options} = window.spallowPage;
    const script = new URL('spallow-page.js', location.href).href;
    const code = `importScripts(${JSON.stringify(script)});
      onmessage = async ({data: {band, options, frame}}) => {
        const spallow = await Spallow.ready;
        postMessage(spallow.apply(band, {...options, frame}).data);
      };`;
    const url = URL.createObjectURL(new Blob([code], {type: 'text/javascript'}));
    const {width, height} = source;
    const rowBytes = width * 4;
    const bands = [[0, 100], [100, 1], [101, height - 101]];
    const parts = await Promise.all(bands.map(([top, rows]) => new Promise((done, fail) => {
      const worker = new Worker(url);
      worker.onerror = (e) => fail(new Error(e.message));
      worker.onmessage = ({data}) => {
        worker.terminate();
        done([top, data]);
      };
      const band = {data: source.data.slice(top * rowBytes, (top + rows) * rowBytes), width,
                    height: rows};
      worker.postMessage({band, options: options(), frame: {width, y: top}});
    })));
    const joined = new Uint8ClampedArray(source.data.length);
    for (const [top, data] of parts) joined.set(data, top * rowBytes);
    return joined.every((v, i) => v === result.data[i]);
  });
  assert.ok(same);
});

test('the page works from file:// too, with the same bytes', async () => {
  const local = await browser.newPage();
  await local.goto(pathToFileURL(join(web, 'index.html')).href);
  await local.waitForFunction(() => window.spallowPage?.result);
  const fromFile = await state(local);
  await page.reload();
  await page.waitForFunction(() => window.spallowPage?.result);
  assert.ok(fromFile.result.equals((await state()).result));
  await local.close();
});

test('a screenshot of the page', async () => {
  await set('noise', 'squared');
  await set('amount', 60);
  await set('original-alpha', 'add');
  await page.screenshot({path: screenshot});
});
