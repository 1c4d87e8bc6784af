// Text drawn where the document puts it: pages of real manuals (the R manuals, Debian r-doc-pdf,
// and LaTeX manuals, texlive-latex-base-doc) as the reader renders them (pdf.renderPage's SVG,
// drawn by chromium) against pdftoppm's picture of the same page at the same size. For each text
// run the ink inside its box, a little widened, is found in both pictures; the two ink boxes must
// overlap by 90 % of the larger one. Runs of white or invisible text, runs too small to measure and
// runs whose box holds no ink in pdftoppm's picture (text under a figure) are not compared. Each
// run that disagrees is printed; at least 98 % of the runs must agree (see MIN_AGREEING).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Session, missing, closeBrowser } from './harness.mjs';

const R = '/usr/share/R/doc/manual';
const LATEX = '/usr/share/doc/texlive-doc/latex';
// Ten pages from each of five manuals: fifty pages of running text, tables, code and formulas.
const DOCUMENTS = [
  [`${R}/R-intro.pdf`, [5, 12, 20, 28, 36, 44, 52, 60, 68, 76]],
  [`${R}/R-exts.pdf`, [8, 30, 52, 74, 96, 118, 140, 162, 184, 206]],
  [`${R}/R-admin.pdf`, [4, 11, 18, 25, 32, 39, 46, 53, 60, 67]],
  [`${LATEX}/amsmath/amsldoc.pdf`, [3, 6, 9, 13, 17, 21, 25, 29, 33, 37]],
  [`${LATEX}/base/clsguide.pdf`, [2, 5, 8, 11, 14, 17, 20, 23, 26, 29]],
].filter(([file]) => existsSync(file));

const SCALE = 2;  // pixels per point (inkBox keeps its own copy)
const MIN_OVERLAP = 0.9;
// Runs that still disagree (39 of 4,834 when this was written): single maths symbols and
// brackets whose substitute glyph is wider, narrower or set higher than the document's; and a few
// short words (0.82-0.89) whose widened box takes in a neighbour's ink in one picture only.
// A turned run (figure axes) is measured along its line, which runs up the page.
const MIN_AGREEING = 0.98;
const MIN_WIDTH = 5;  // points: a run of one narrow glyph is off by a pixel's share of its width
const inkBoxSource = () => inkBox.toString();

const skip = missing() || (DOCUMENTS.length === 0 && 'neither r-doc-pdf nor texlive-latex-base-doc is installed')
  || (spawnSync('pdftoppm', ['-v']).error && 'pdftoppm is missing (Debian package poppler-utils)') || false;
after(closeBrowser);

// pdftoppm's page as grey levels, w x h pixels.
function reference(file, pageNo, w, h, dir) {
  const out = path.join(dir, `ref-${pageNo}`);
  const r = spawnSync('pdftoppm', ['-gray', '-f', String(pageNo), '-l', String(pageNo), '-singlefile',
    '-scale-to-x', String(w), '-scale-to-y', String(h), '-hide-annotations', file, out]);
  assert.equal(r.status, 0, String(r.stderr));
  const data = readFileSync(out + '.pgm');
  // "P5\n<w> <h>\n255\n" then the pixels.
  const header = /^P5\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(data.subarray(0, 40).toString('latin1'));
  assert.ok(header, 'a binary PGM');
  assert.deepEqual([Number(header[1]), Number(header[2])], [w, h]);
  return data.subarray(header[0].length);
}

// The ink box of grey inside box (points), in points, or null when the box holds no ink. Its
// source runs in the page as well, so it names no outer constant.
function inkBox(grey, w, h, box) {
  const SCALE = 2;  // pixels per point
  const WIDEN = 2;  // points added left and right of the box before its ink is looked for
  const INK = 160;  // grey level below which a pixel is ink
  const wx = box.upright ? 0 : WIDEN, wy = box.upright ? WIDEN : 0;  // along the line
  const x0 = Math.max(0, Math.floor((box.x - wx) * SCALE));
  const y0 = Math.max(0, Math.floor((box.y - wy) * SCALE));
  const x1 = Math.min(w, Math.ceil((box.x + box.w + wx) * SCALE));
  const y1 = Math.min(h, Math.ceil((box.y + box.h + wy) * SCALE));
  let minX = Infinity, minY = Infinity, maxX = -1, maxY = -1;
  for (let y = y0; y < y1; ++y) {
    for (let x = x0; x < x1; ++x) {
      if (grey[y * w + x] >= INK) continue;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
    }
  }
  if (maxX < 0) return null;
  return { x0: minX / SCALE, y0: minY / SCALE, x1: (maxX + 1) / SCALE, y1: (maxY + 1) / SCALE };
}

// How far two ink boxes of one run agree along the line: the shared stretch of their extents as
// a share of the longer. The typefaces differ (the reader draws substitutes), so the heights of
// the glyphs do, and the run's box bounds the height looked at.
// A pixel at either end is within the pictures' resolution and counts as shared.
function overlap(a, b, upright) {
  if (upright) a = { x0: a.y0, x1: a.y1 }, b = { x0: b.y0, x1: b.y1 };
  const shared = Math.min(a.x1, b.x1) - Math.max(a.x0, b.x0) + 2 / SCALE;
  return Math.min(1, Math.max(0, shared) / Math.max(a.x1 - a.x0, b.x1 - b.x0));
}

// Renders the page through the bridge as the stage does, draws its SVG at SCALE in the page and
// answers its size, the grey levels of the picture and the box of every dark text run.
async function ourPage(s, pageNo) {
  return s.eval(async ([n, scale, source]) => {
    const doc = activeDoc();
    const reply = await invoke('pdf.renderPage', { doc_id: doc.doc_id, page_no: n, target_width: 900,
      extra_rotation: 0, color_mode: 0, render_mode: 'svg' });
    if (!reply || !reply.ok) return null;
    const svg = sanitizeSvg(reply.svg);
    const box = svg.viewBox.baseVal;
    const w = Math.round(box.width * scale), h = Math.round(box.height * scale);
    const holder = document.createElement('div');
    holder.style.cssText = `position:fixed;left:0;top:0;width:${w}px;height:${h}px;visibility:hidden`;
    svg.setAttribute('width', w);
    svg.setAttribute('height', h);
    holder.appendChild(svg);
    document.body.appendChild(holder);
    const runs = [];
    for (const t of svg.querySelectorAll('text')) {
      const fill = (t.getAttribute('fill') || '#000000').toLowerCase();
      // A run drawn from its font's glyphs keeps an invisible text layer placed glyph by glyph:
      // that layer is what selection and search use, so it is what must lie on the ink.
      const layer = fill === 'transparent';
      const dark = /^#[0-9a-f]{6}$/.test(fill) && parseInt(fill.slice(1, 3), 16) + parseInt(fill.slice(3, 5), 16)
        + parseInt(fill.slice(5, 7), 16) < 3 * 96;
      if ((!dark && !layer) || t.getAttribute('fill-opacity') === '0' || !t.textContent.trim()) continue;
      // The box in the page's space: a turned run's box through its transform, whose line runs
      // upright when it is turned by about a quarter.
      const b = t.getBBox();
      const m = t.transform.baseVal.consolidate()?.matrix;
      if (!m) {
        runs.push({ text: t.textContent, x: b.x, y: b.y, w: b.width, h: b.height });
        continue;
      }
      const corners = [[b.x, b.y], [b.x + b.width, b.y], [b.x, b.y + b.height], [b.x + b.width, b.y + b.height]]
        .map(([x, y]) => [m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f]);
      const xs = corners.map((c) => c[0]), ys = corners.map((c) => c[1]);
      const x = Math.min(...xs), y = Math.min(...ys);
      runs.push({ text: t.textContent, x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y,
        upright: Math.abs(m.b) > Math.abs(m.a) });
    }
    // The same SVG as a picture, for its pixels.
    const url = URL.createObjectURL(new Blob([new XMLSerializer().serializeToString(svg)], { type: 'image/svg+xml' }));
    holder.remove();
    const img = new Image();
    img.src = url;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, w, h);
    g.drawImage(img, 0, 0, w, h);
    URL.revokeObjectURL(url);
    const rgba = g.getImageData(0, 0, w, h).data;
    const grey = new Uint8Array(w * h);
    for (let i = 0; i < w * h; ++i) grey[i] = (rgba[4 * i] + rgba[4 * i + 1] + rgba[4 * i + 2]) / 3;
    const inkBox = new Function(`return ${source}`)();
    for (const run of runs) run.ink = inkBox(grey, w, h, run);
    return { w, h, runs };
  }, [pageNo, SCALE, inkBoxSource()]);
}

test('text runs lie where pdftoppm draws them on fifty pages of real manuals', { skip, timeout: 600000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ovpdf-textboxes-'));
  const s = await Session.start({ viewport: { width: 1200, height: 900 } });
  const failures = [];
  let compared = 0;
  try {
    await s.ready;
    for (const [file, pages] of DOCUMENTS) {
      await s.eval((p) => openPath(p, ''), file);
      await s.settle();
      for (const n of pages) {
        const ours = await ourPage(s, n);
        console.log(`# ${path.basename(file)} page ${n}: ${ours ? ours.runs.length : 0} runs`);
        assert.ok(ours, `${file} page ${n} rendered`);
        const ref = reference(file, n, ours.w, ours.h, dir);
        for (const run of ours.runs) {
          if ((run.upright ? run.h : run.w) < MIN_WIDTH || (run.upright ? run.w : run.h) * SCALE < 4) continue;
          const theirs = inkBox(ref, ours.w, ours.h, run);
          if (!theirs) continue;
          const mine = run.ink;
          ++compared;
          const o = mine ? overlap(mine, theirs, run.upright) : 0;
          if (o < MIN_OVERLAP) {
            failures.push(`${path.basename(file)} p${n} ${o.toFixed(2)} "${run.text.slice(0, 40)}" ours ${JSON.stringify(mine)} pdftoppm ${JSON.stringify(theirs)}`);
          }
        }
      }
    }
  } finally {
    await s.stop();
    rmSync(dir, { recursive: true, force: true });
  }
  console.log(`# ${compared} runs compared, ${failures.length} below ${MIN_OVERLAP}`);
  for (const f of failures) console.log(`# ${f}`);
  assert.ok(compared > 1000, `only ${compared} runs compared`);
  assert.ok(failures.length <= (1 - MIN_AGREEING) * compared, `${failures.length} of ${compared} runs disagree`);
});
