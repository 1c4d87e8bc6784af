// The reader's page in Debian chromium against the real bridge host, beside pdf.js (Debian
// libjs-pdf) drawing the same pages at the same width in the same browser:
//   first page   open → first page painted
//   page turn    next page → painted (the single-page layout, so every step draws a new page),
//                split for ours into native render, bridge transport and paint, with reply bytes
//   long         a 1,000-page document in the continuous layout: frames in the document, JS heap,
//                time from jumping to the last page to its being painted
// usage: node chromium_bench.mjs   (OVPDF_BRIDGE_HOST names the host; OVPDF_BENCH_FILES and
// OVPDF_BENCH_TURNS bound the corpus files and the turns per file). The last line of output is
// "BENCH_JSON {...}" with every figure.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, closeBrowser, launch, missing, ORIGIN, SHARED } from '../../tests/page/harness.mjs';
import { corpusFiles, makeLongPdf, summary } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MEASURE = readFileSync(path.join(here, 'measure.js'), 'utf8');
const PDFJS = '/usr/share/javascript/pdf';
const TURNS = Number(process.env.OVPDF_BENCH_TURNS || 6);

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  console.log('BENCH_JSON ' + JSON.stringify({ skipped: reason }));
  process.exit(0);
}

async function ours(files, longPdf) {
  const s = await Session.start({ viewport: { width: 1200, height: 800 } });
  const first = [], turns = [], native = [], transport = [], paint = [], bytes = [], widths = {};
  let long = null, trips = [];
  try {
    await s.ready;
    await s.settle();
    await s.page.evaluate(MEASURE);
    const nativeOf = (n) => {
      const r = [...s.traffic.values()].filter((t) => t.m === 'pdf.renderPage' && t.a && t.a.page_no === n && t.answered).pop();
      return r ? r.answered - r.sent : null;
    };
    for (const file of files) {
      const r = await s.eval((p) => __bench.openFirst(p), file);
      await s.settle();
      if (!r.ok) continue;
      first.push(r.ms);
      widths[file] = r.width;
      for (let n = 2; n <= Math.min(r.pages, TURNS + 1); n++) {
        const t = await s.eval((k) => __bench.turn(k), n);
        const nat = nativeOf(n);
        await s.settle();
        turns.push(t.ms);
        if (t.paint != null) paint.push(t.paint);
        if (t.bytes) bytes.push(t.bytes);
        if (nat != null && t.request != null) { native.push(nat); transport.push(Math.max(0, t.request - nat)); }
      }
      await s.eval(() => __bench.close());
      await s.settle();
    }
    trips = await s.eval((n) => __bench.roundTrips(n), 50);
    await s.settle();
    if (longPdf) {
      long = await s.eval((p) => __bench.scrollToEnd(p), longPdf);
      await s.settle();
      const cdp = await s.context.newCDPSession(s.page);
      await cdp.send('HeapProfiler.collectGarbage');
      long.heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
    }
  } finally { await s.stop(); }
  return { first: summary(first), turn: summary(turns), native: summary(native), transport: summary(transport),
    paint: summary(paint), reply_bytes: summary(bytes), round_trip: summary(trips), long, widths };
}

async function reference(files, widths) {
  const b = await launch();
  const context = await b.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  const first = [], turns = [];
  let failed = 0;
  try {
    const served = new Map(files.map((f, i) => [`${ORIGIN}/doc/${i}.pdf`, f]));
    await page.route(`${ORIGIN}/**`, (route) => {
      const url = route.request().url().split('?')[0];
      const rel = url.slice(ORIGIN.length + 1);
      let file = null, type = 'application/octet-stream';
      if (rel === 'ref.html') {
        return route.fulfill({ status: 200, contentType: 'text/html', body:
          '<!doctype html><meta charset="utf-8"><body style="margin:0"><div id="stage"></div><script src="pdf.js"></script>' });
      }
      if (served.has(url)) file = served.get(url);
      else if (rel === 'pdf.js' || rel === 'pdf.worker.js') { file = path.join(PDFJS, 'build', rel); type = 'text/javascript'; }
      else if (rel.startsWith('cmaps/') || rel.startsWith('standard_fonts/')) file = path.join(PDFJS, 'web', rel);
      if (!file || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: type, body: readFileSync(file) });
    });
    await page.goto(`${ORIGIN}/ref.html`);
    await page.evaluate(MEASURE);
    await page.evaluate(() => {
      window.pdfjsLib = window.pdfjsLib || window['pdfjs-dist/build/pdf'];
      pdfjsLib.GlobalWorkerOptions.workerSrc = 'pdf.worker.js';
    });
    // An untimed first document brings the worker up, as the reader's host is up before its clock.
    const warm = [...served.keys()][0];
    await page.evaluate(async (u) => { window.__refBytes = new Uint8Array(await (await fetch(u)).arrayBuffer()); }, warm);
    await page.evaluate(() => __bench.refOpenFirst({ data: window.__refBytes.slice() }, 600)).catch(() => null);
    for (const [url, file] of served) {
      if (!widths[file]) continue;
      // The bytes are fetched before the clock starts, as the reader's host reads its file.
      await page.evaluate(async (u) => { window.__refBytes = new Uint8Array(await (await fetch(u)).arrayBuffer()); }, url);
      const r = await page.evaluate((w) => __bench.refOpenFirst({ data: window.__refBytes.slice() }, w), widths[file])
        .catch((e) => ({ ok: false, error: String(e) }));
      if (!r.ok) { failed++; continue; }
      first.push(r.ms);
      for (let n = 2; n <= Math.min(r.pages, TURNS + 1); n++) {
        const t = await page.evaluate(([k, w]) => __bench.refTurn(k, w), [n, widths[file]]);
        if (t.ok) turns.push(t.ms);
      }
    }
  } finally { await context.close(); }
  return { first: summary(first), turn: summary(turns), failed };
}

async function main() {
  const why = missing();
  if (why) skip(why);
  if (!existsSync(path.join(PDFJS, 'build', 'pdf.js'))) skip('pdf.js is missing (Debian package libjs-pdf)');
  const files = corpusFiles(path.join(SHARED, 'corpus', 'pdf'));
  if (!files.length) skip(`no PDF files under ${SHARED}/corpus/pdf`);
  const work = mkdtempSync(path.join(tmpdir(), 'ovpdf-bench-page-'));
  try {
    const longPdf = makeLongPdf(work, 1000);
    const o = await ours(files, longPdf);
    const ref = await reference(files, o.widths);
    delete o.widths;
    const result = { engine: 'chromium', files: files.length, ours: o, pdfjs: ref };
    console.log(JSON.stringify(result, null, 1));
    console.log('BENCH_JSON ' + JSON.stringify(result));
  } finally {
    await closeBrowser();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
