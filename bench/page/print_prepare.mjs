// Print preparation: how long after "print" a print dialog can open, on a 113-page manual
// (R-intro.pdf, Debian r-doc-pdf):
//   ours   the real program (OVPDF_PROGRAM) on a private display: Ctrl+P to its own print dialog
//          on screen (print_dialog.sh); pages are drawn later, when the printer asks for them
//   page   the page's own path, for a host without a print dialog: printDocument() against the
//          bridge host in Debian chromium → window.print() (a recorder here) with every sheet in
//          the print stage
//   pdfjs  what pdf.js's viewer (Debian libjs-pdf) does before it calls window.print(): every page
//          drawn on a canvas at 150 dpi and turned into a picture, in the same browser
// usage: node print_prepare.mjs [file.pdf] (OVPDF_BRIDGE_HOST names the host, OVPDF_PROGRAM the
// program; without it "ours" is the page's path). The last line of output is "BENCH_JSON {...}":
// ours.ms, page.ms, pdfjs.ms and the ratio ours / pdfjs (goal at most 1).
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, closeBrowser, launch, missing, ORIGIN } from '../../tests/page/harness.mjs';

const FILE = process.argv[2] || '/usr/share/R/doc/manual/R-intro.pdf';
const PDFJS = '/usr/share/javascript/pdf';

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  console.log('BENCH_JSON ' + JSON.stringify({ skipped: reason }));
  process.exit(0);
}

const HERE = path.dirname(fileURLToPath(import.meta.url));

// The real window: milliseconds from Ctrl+P to the print dialog, or null when it cannot be run.
function nativeDialog() {
  const program = process.env.OVPDF_PROGRAM;
  if (!program || !existsSync(program)) return null;
  const run = spawnSync(path.join(HERE, '../../tests/support/xdisplay'),
    ['--openbox', '--', path.join(HERE, 'print_dialog.sh'), program, FILE], { encoding: 'utf8', timeout: 300000 });
  const m = /PRINT_DIALOG_MS (-?\d+)/.exec(run.stdout || '');
  return m && Number(m[1]) >= 0 ? { ms: Number(m[1]) } : null;
}

async function inPage() {
  const s = await Session.start({ init: () => { window.print = () => { window.__printCalled = performance.now(); }; } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), FILE);
    await s.settle();
    return await s.eval(async () => {
      const t = performance.now();
      await printDocument();
      return { ms: window.__printCalled - t, pages: activeDoc().page_count };
    });
  } finally { await s.stop(); }
}

async function reference() {
  const b = await launch();
  const context = await b.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  try {
    await page.route(`${ORIGIN}/**`, (route) => {
      const rel = route.request().url().split('?')[0].slice(ORIGIN.length + 1);
      let file = null, type = 'application/octet-stream';
      if (rel === 'ref.html') {
        return route.fulfill({ status: 200, contentType: 'text/html', body:
          '<!doctype html><meta charset="utf-8"><body style="margin:0"><script src="pdf.js"></script>' });
      }
      if (rel === 'doc.pdf') file = FILE;
      else if (rel === 'pdf.js' || rel === 'pdf.worker.js') { file = path.join(PDFJS, 'build', rel); type = 'text/javascript'; }
      else if (rel.startsWith('cmaps/') || rel.startsWith('standard_fonts/')) file = path.join(PDFJS, 'web', rel);
      if (!file || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: type, body: readFileSync(file) });
    });
    await page.goto(`${ORIGIN}/ref.html`);
    return await page.evaluate(async () => {
      const lib = window.pdfjsLib || window['pdfjs-dist/build/pdf'];
      lib.GlobalWorkerOptions.workerSrc = 'pdf.worker.js';
      const data = new Uint8Array(await (await fetch('doc.pdf')).arrayBuffer());
      // The document is open before the clock starts, as it is in the reader.
      const doc = await lib.getDocument({ data, cMapUrl: 'cmaps/', cMapPacked: true, standardFontDataUrl: 'standard_fonts/' }).promise;
      const t = performance.now();
      const canvas = document.createElement('canvas');
      for (let i = 1; i <= doc.numPages; ++i) {
        const p = await doc.getPage(i);
        const viewport = p.getViewport({ scale: 150 / 72 });
        canvas.width = Math.floor(viewport.width);
        canvas.height = Math.floor(viewport.height);
        const ctx = canvas.getContext('2d');
        ctx.fillStyle = '#fff';
        ctx.fillRect(0, 0, canvas.width, canvas.height);
        await p.render({ canvasContext: ctx, viewport, intent: 'print' }).promise;
        await new Promise((done) => canvas.toBlob(done));
      }
      return { ms: performance.now() - t, pages: doc.numPages };
    });
  } finally { await context.close(); }
}

async function main() {
  const why = missing();
  if (why) skip(why);
  if (!existsSync(FILE)) skip(`${FILE} is missing (Debian package r-doc-pdf)`);
  if (!existsSync(path.join(PDFJS, 'build', 'pdf.js'))) skip('pdf.js is missing (Debian package libjs-pdf)');
  try {
    const page = await inPage();
    const o = nativeDialog() || page;
    const ref = await reference();
    const result = { file: path.basename(FILE), ours: o, page, pdfjs: ref, ratio: Math.round(o.ms / ref.ms * 1000) / 1000 };
    console.log(JSON.stringify(result, null, 1));
    console.log('BENCH_JSON ' + JSON.stringify(result));
  } finally {
    await closeBrowser();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
