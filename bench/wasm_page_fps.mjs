// The page in headless Chromium (one core's worth: the page renders on its main thread): its
// load time from a local server, the time per frame while a slider moves (render and
// putImageData), and the frames per second of the animated loop at 1280×720.
//   node bench/wasm_page_fps.mjs [build/wasm]
// puppeteer-core comes from the browser test's folder (ctest --preset wasm installs it there).
import {createReadStream} from 'node:fs';
import {createServer} from 'node:http';
import {createRequire} from 'node:module';
import {extname, join, resolve} from 'node:path';

const build = resolve(process.argv[2] ?? 'build/wasm');
const web = join(build, 'web');
const puppeteer =
    createRequire(join(build, 'tests', 'wasm', 'browser', 'node_modules', 'x.js'))('puppeteer-core');
const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css'};
const server = createServer((request, response) => {
  const name = new URL(request.url, 'http://127.0.0.1').pathname.replace(/^\/$/, '/index.html');
  if (!types[extname(name)] || name.includes('..')) return response.writeHead(404).end();
  response.writeHead(200, {'Content-Type': types[extname(name)]});
  createReadStream(join(web, name)).on('error', () => response.end()).pipe(response);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const browser = await puppeteer.launch({
  executablePath: process.env.SPALLOW_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: process.getuid() === 0 ? ['--no-sandbox'] : [],
});
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.waitForFunction(() => window.spallowPage?.readyAt);
console.log(`page load to first result: ${
    (await page.evaluate(() => window.spallowPage.readyAt)).toFixed(0)} ms (local server)`);

for (const noise of ['uniform', 'squared', 'uniform-animation', 'squared-animation']) {
  const result = await page.evaluate(async (noise) => {
    const p = window.spallowPage;
    p.show(p.testImage(1280, 720));
    const set = (id, value) => {
      const e = document.getElementById(`control-${id}`);
      e.value = value;
      e.dispatchEvent(new Event('input', {bubbles: true}));
    };
    set('noise', noise);
    // A slider moving: one input event a frame, 60 frames.
    p.frameTimes = [];
    for (let i = 0; i < 60; ++i) {
      set('amount', 20 + i);
      await new Promise(requestAnimationFrame);
    }
    const slider = p.frameTimes.reduce((a, b) => a + b, 0) / p.frameTimes.length;
    if (!noise.includes('animation')) return {slider};
    const play = document.getElementById('play');
    play.click();
    await new Promise((done) => setTimeout(done, 500));
    let frames = 0;
    const count = () => {
      ++frames;
      if (play.checked) requestAnimationFrame(count);
    };
    requestAnimationFrame(count);
    const start = performance.now();
    await new Promise((done) => setTimeout(done, 3000));
    const fps = frames / ((performance.now() - start) / 1000);
    play.click();
    return {slider, fps};
  }, noise);
  console.log(`${noise.padEnd(18)} 1280×720: ${result.slider.toFixed(1)} ms a frame while the ` +
              `Amount slider moves` + (result.fps ? `; the loop plays at ${result.fps.toFixed(1)} fps` : ''));
}
await browser.close();
server.close();
