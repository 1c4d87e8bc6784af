// What the page benchmarks share: the corpus selection (the same in webkit_bench.py), the long
// document and the percentile summary.
import { readdirSync, statSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';

const MAX_BYTES = 20 << 20;

// Every PDF below dir up to 20 MiB, sorted by path, then OVPDF_BENCH_FILES (24) of them spread
// evenly over that list.
export function corpusFiles(dir, count = Number(process.env.OVPDF_BENCH_FILES || 24)) {
  const all = [];
  const walk = (d) => {
    let entries = [];
    try { entries = readdirSync(d, { withFileTypes: true }); } catch (e) { return; }
    for (const e of entries) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && p.toLowerCase().endsWith('.pdf') && statSync(p).size <= MAX_BYTES) all.push(p);
    }
  };
  walk(dir);
  all.sort();
  if (all.length <= count) return all;
  return Array.from({ length: count }, (_, i) => all[Math.floor((i * all.length) / count)]);
}

// A document of n pages (python3-reportlab) in dir.
export function makeLongPdf(dir, n) {
  const file = path.join(dir, `long-${n}.pdf`);
  const script = 'import sys\nfrom reportlab.pdfgen import canvas\nc = canvas.Canvas(sys.argv[1])\n' +
    'for i in range(int(sys.argv[2])):\n    c.setFont("Helvetica", 24)\n    c.drawString(72, 700, "Page %d" % (i + 1))\n    c.showPage()\nc.save()\n';
  const run = spawnSync('/usr/bin/python3', ['-c', script, file, String(n)]);
  if (run.status !== 0) throw new Error('reportlab: ' + run.stderr);
  return file;
}

// n, p50, p95 and mean of a list of times, in ms with one decimal (nearest-rank percentiles).
export function summary(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return { n: 0 };
  const rank = (p) => v[Math.min(v.length - 1, Math.max(0, Math.ceil((p / 100) * v.length) - 1))];
  const r = (x) => Math.round(x * 10) / 10;
  return { n: v.length, p50: r(rank(50)), p95: r(rank(95)), mean: r(v.reduce((a, b) => a + b, 0) / v.length) };
}
