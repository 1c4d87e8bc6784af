// Page-turn latency while the thumbnail panel loads its batches, against the same turns with the
// panel closed, in Debian chromium against the real bridge host. One native worker serves both
// the page renders and the thumbnail batches in arrival order, so a turn asked for while a batch
// of 24 thumbnails is rendering waits for that batch: the figure "queued" is that wait (from the
// turn's start to the end of the batch in flight at that moment, 0 when none was).
//   closed    turns (single-page layout, a new page each time) with no thumbnail requests
//   loading   the same number of turns on other pages while batches of 24 are requested one at a
//             time, as the panel does, starting again at page 1 after the last batch
// Turn latency: from going to the page until its SVG is in the page frame.
// usage: node thumbs-turn.mjs   (OVPDF_BRIDGE_HOST names the host; OVPDF_BENCH_TURNS, default 30,
// the turns per mode; OVPDF_BENCH_PAGES, default 240, the pages of the generated document). The
// last line of output is "BENCH_JSON {...}" with every figure. Note: the test host reads its next
// request only when the previous ones are answered, so there the turn waits in the host's input
// rather than in the worker's queue; the wait is the same.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Session, closeBrowser, missing } from '../../tests/page/harness.mjs';

const TURNS = Number(process.env.OVPDF_BENCH_TURNS || 30);
const PAGES = Number(process.env.OVPDF_BENCH_PAGES || 240);
const BATCH = 24;

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  console.log('BENCH_JSON ' + JSON.stringify({ skipped: reason }));
  process.exit(0);
}

// A document whose pages cost something to draw: 50 lines of text and a few shapes each.
function makeDocument(dir) {
  const file = path.join(dir, 'thumbs-turn.pdf');
  const script = `
import sys
from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1], pagesize=A4)
for p in range(1, int(sys.argv[2]) + 1):
    c.setFont('Helvetica', 9)
    for i in range(50):
        c.drawString(50, 800 - i * 15, 'Page %d line %d: the quick brown fox jumps over the lazy dog %d' % (p, i, p * i))
    for k in range(8):
        c.setFillColorRGB((p * 7 + k) % 10 / 10.0, 0.3, 0.6)
        c.rect(60 + k * 60, 40, 40, 20 + (p + k) % 30, fill=1)
    c.showPage()
c.save()
`;
  const run = spawnSync('/usr/bin/python3', ['-c', script, file, String(PAGES)], { encoding: 'utf8' });
  if (run.status !== 0) skip(`python3-reportlab: ${run.stderr}`);
  return file;
}

function percentile(list, p) {
  if (!list.length) return null;
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))];
}
const summary = (list) => ({ n: list.length, p50: round(percentile(list, 50)), p95: round(percentile(list, 95)) });
const round = (v) => (v == null ? null : Math.round(v * 10) / 10);

// Page-side helpers: a turn that resolves when its page's SVG is shown, and the batch loop.
function install(batch) {
  window.__tt = {
    batches: [], stop: false,
    turn(n) {
      const t0 = performance.now();
      return new Promise((done) => {
        const shown = () => {
          const f = document.querySelector(`#pagesStage .page[data-page="${n}"] .content svg`);
          if (f) { done({ t0, ms: performance.now() - t0 }); return; }
          requestAnimationFrame(shown);
        };
        goToPage(n);
        shown();
      });
    },
    async loadThumbs() {
      const doc = G.docsById[G.activeTabId];
      for (let start = 1; !this.stop; start = start + batch > doc.page_count ? 1 : start + batch) {
        const t0 = performance.now();
        await invoke('pdf.getThumbnails', { doc_id: doc.doc_id, start_page: start, count: batch, color_mode: 0 });
        this.batches.push([t0, performance.now()]);
      }
    },
  };
}

async function main() {
  const why = missing();
  if (why) skip(why);
  const work = mkdtempSync(path.join(tmpdir(), 'ovpdf-thumbs-turn-'));
  const s = await Session.start({ viewport: { width: 1200, height: 800 } });
  const result = { pages: PAGES, turns: TURNS, batch: BATCH };
  try {
    await s.ready;
    const file = makeDocument(work);
    await s.eval((p) => openPath(p, ''), file);
    await s.settle();
    await s.eval(() => { $('sidebar').classList.remove('open'); setDisplayMode('single'); });
    await s.settle();
    await s.eval(install, BATCH);

    const closed = [];
    for (let i = 0; i < TURNS; i++) {
      closed.push((await s.eval((n) => __tt.turn(n), 2 + i)).ms);
      await s.settle();
    }

    // The loading run turns pages the closed run did not draw, so no turn comes from the cache.
    const loading = [], queued = [];
    const loop = s.eval(() => { __tt.loadThumbs(); });
    await loop;
    for (let i = 0; i < TURNS; i++) {
      const t = await s.eval((n) => __tt.turn(n), 2 + TURNS + i * 3);
      loading.push(t.ms);
      const batches = await s.eval(() => __tt.batches);
      // The batch in flight when the turn began: the first one that ended after that.
      const inFlight = batches.find(([b0, b1]) => b0 <= t.t0 && b1 > t.t0);
      queued.push(inFlight ? inFlight[1] - t.t0 : 0);
    }
    await s.eval(() => { __tt.stop = true; });
    await s.settle();
    const batches = await s.eval(() => __tt.batches.map(([a, b]) => b - a));
    Object.assign(result, {
      closed_ms: summary(closed), loading_ms: summary(loading), queued_ms: summary(queued),
      turns_queued: queued.filter((q) => q > 0).length, batch_ms: summary(batches),
    });
    console.log(`page turn, panel closed:   p50 ${result.closed_ms.p50} ms  p95 ${result.closed_ms.p95} ms  (${TURNS} turns)`);
    console.log(`page turn, panel loading:  p50 ${result.loading_ms.p50} ms  p95 ${result.loading_ms.p95} ms`);
    console.log(`queued behind thumbnails:  p50 ${result.queued_ms.p50} ms  p95 ${result.queued_ms.p95} ms  (${result.turns_queued} of ${TURNS} turns waited)`);
    console.log(`thumbnail batch of ${BATCH}:    p50 ${result.batch_ms.p50} ms  p95 ${result.batch_ms.p95} ms  (${batches.length} batches)`);
  } finally {
    await s.stop();
    await closeBrowser();
    rmSync(work, { recursive: true, force: true });
  }
  console.log('BENCH_JSON ' + JSON.stringify(result));
}

main().catch((e) => { console.error(e); process.exit(1); });
