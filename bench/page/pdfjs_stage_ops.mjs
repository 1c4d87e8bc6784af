// The benchmark peer of stage_ops.mjs: the same long document (the R reference manual, Debian
// r-doc-pdf) in pdf.js, in the same Debian chromium, for the operations a reader's stage repeats:
// open to the first page painted, the size of every page (what a continuous layout needs), and the
// visible pages painted again for a zoom of 125 %, a fit to the width, a rotation and a new size.
// pdf.js is only measured here, never shipped: it is read from the npm package pdfjs-dist in
// PDFJS_DIR (default: node_modules/pdfjs-dist beside tests/page), and the run is skipped without it.
// usage: node pdfjs_stage_ops.mjs [file.pdf]. The last line of output is "BENCH_JSON {...}".
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, closeBrowser, CHROMIUM } from '../../tests/page/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FILE = process.argv[2] || '/usr/share/R/doc/manual/fullrefman.pdf';
const PDFJS = process.env.PDFJS_DIR || path.join(here, '../../tests/page/node_modules/pdfjs-dist');
const ORIGIN = 'https://pdfjs.bench.test';

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  console.log('BENCH_JSON ' + JSON.stringify({ skipped: reason }));
  process.exit(0);
}

async function main() {
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (Debian package chromium)`);
  if (!existsSync(FILE)) skip(`${FILE} is missing (Debian package r-doc-pdf)`);
  if (!existsSync(path.join(PDFJS, 'build/pdf.mjs'))) skip(`pdfjs-dist is not installed in ${PDFJS}`);
  const files = {
    '/': ['text/html', '<!doctype html><body style="margin:0"></body>'],
    '/pdf.mjs': ['text/javascript', readFileSync(path.join(PDFJS, 'build/pdf.mjs'))],
    '/pdf.worker.mjs': ['text/javascript', readFileSync(path.join(PDFJS, 'build/pdf.worker.mjs'))],
    '/doc.pdf': ['application/pdf', readFileSync(FILE)],
  };
  const browser = await launch();
  let result;
  try {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.route(`${ORIGIN}/**`, (route) => {
      const f = files[new URL(route.request().url()).pathname];
      if (!f) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: f[0], body: f[1] });
    });
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/`);
    const ms = await page.evaluate(async () => {
      const pdfjs = await import('/pdf.mjs');
      pdfjs.GlobalWorkerOptions.workerSrc = '/pdf.worker.mjs';
      const canvases = [document.createElement('canvas'), document.createElement('canvas')];
      canvases.forEach((c) => document.body.appendChild(c));
      // Paints the first two pages (what a 1200 x 800 window shows) at scale and rotation.
      const paint = async (doc, scale, rotation) => {
        for (let i = 0; i < 2; ++i) {
          const p = await doc.getPage(i + 1);
          const viewport = p.getViewport({ scale, rotation });
          canvases[i].width = Math.round(viewport.width);
          canvases[i].height = Math.round(viewport.height);
          await p.render({ canvasContext: canvases[i].getContext('2d'), canvas: canvases[i], viewport }).promise;
        }
      };
      const timed = async (fn) => { const t = performance.now(); await fn(); return performance.now() - t; };
      const out = {};
      let doc;
      out.open_to_first_page = await timed(async () => {
        const data = new Uint8Array(await (await fetch('/doc.pdf')).arrayBuffer());
        doc = await pdfjs.getDocument({ data }).promise;
        await paint(doc, 1, 0);
      });
      out.page_sizes_all = await timed(async () => {
        for (let i = 1; i <= doc.numPages; ++i) (await doc.getPage(i)).getViewport({ scale: 1 });
      });
      out.zoom_125 = await timed(() => paint(doc, 1.25, 0));
      out.fit_width = await timed(() => paint(doc, 1180 / 612, 0));
      out.rotate = await timed(() => paint(doc, 1, 90));
      out.redraw_new_size = await timed(() => paint(doc, 0.8, 0));
      out.pages = doc.numPages;
      return out;
    });
    const round = {};
    for (const [k, v] of Object.entries(ms)) round[k] = Math.round(v * 10) / 10;
    result = { engine: 'chromium', peer: 'pdf.js', file: path.basename(FILE), ms: round };
  } finally {
    await closeBrowser();
  }
  for (const [k, v] of Object.entries(result.ms)) console.log(`${k.padEnd(22)} ${v}`);
  console.log('BENCH_JSON ' + JSON.stringify(result));
}

main().catch((e) => { console.error(e); process.exit(1); });
