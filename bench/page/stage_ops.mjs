// The page stage's operations on a long real document (the R reference manual, Debian
// r-doc-pdf) in Debian chromium against the real bridge host: open to the first page painted,
// then layout, zoom, fit, colour mode, rotation, redraw for a new size and a tab switch, each in ms
// of page script, layout and paint (bench.stageOps in measure.js).
// usage: node stage_ops.mjs [file.pdf]   (OVPDF_BRIDGE_HOST names the host). The last line of
// output is "BENCH_JSON {...}".
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, closeBrowser, missing } from '../../tests/page/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MEASURE = readFileSync(path.join(here, 'measure.js'), 'utf8');
const FILE = process.argv[2] || '/usr/share/R/doc/manual/fullrefman.pdf';
const OTHER = '/usr/share/R/doc/manual/R-data.pdf';

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  console.log('BENCH_JSON ' + JSON.stringify({ skipped: reason }));
  process.exit(0);
}

async function main() {
  const why = missing();
  if (why) skip(why);
  if (!existsSync(FILE)) skip(`${FILE} is missing (Debian package r-doc-pdf)`);
  const s = await Session.start({ viewport: { width: 1200, height: 800 } });
  let result;
  try {
    await s.ready;
    await s.settle();
    await s.page.evaluate(MEASURE);
    const r = await s.eval(([a, b]) => __bench.stageOps(a, b), [FILE, existsSync(OTHER) ? OTHER : null]);
    const round = {};
    for (const [k, v] of Object.entries(r)) round[k] = typeof v === 'number' ? Math.round(v * 10) / 10 : v;
    result = { engine: 'chromium', file: path.basename(FILE), ms: round };
  } finally {
    await s.stop();
    await closeBrowser();
  }
  console.log(JSON.stringify(result, null, 1));
  console.log('BENCH_JSON ' + JSON.stringify(result));
}

main().catch((e) => { console.error(e); process.exit(1); });
