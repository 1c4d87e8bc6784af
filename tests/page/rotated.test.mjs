// Boxes on a page shown turned by its /Rotate: the link and the search hit over a word must lie
// where pdftotext -bbox puts that word on the page as shown, and an annotation drawn over the word
// must land on it in the file (mutool reads its rectangle back).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';
import { copies, annotationsOf } from './editing.mjs';

const skip = missing() || false;
after(closeBrowser);

// The word's box on the page as shown, as fractions of the shown page's width and height.
function wordBox(pdf, word) {
  const r = spawnSync('pdftotext', ['-bbox', pdf, '-'], { encoding: 'utf8' });
  const page = /<page width="([\d.]+)" height="([\d.]+)"/.exec(r.stdout);
  const m = new RegExp(`xMin="([\\d.]+)" yMin="([\\d.]+)" xMax="([\\d.]+)" yMax="([\\d.]+)">${word}<`).exec(r.stdout);
  assert.ok(page && m, r.stdout);
  // pdftotext names the unrotated size but gives the coordinates on the page turned by 90.
  const [w, h] = [Number(page[2]), Number(page[1])];
  return { x0: m[1] / w, y0: m[2] / h, x1: m[3] / w, y1: m[4] / h };
}

// The first element matching selector on page 1, as fractions of the page frame.
function boxOf(s, selector) {
  return s.eval((sel) => {
    const frame = document.querySelector('#pagesStage .page[data-page="1"] .overlay').getBoundingClientRect();
    const el = document.querySelector(`#pagesStage .page[data-page="1"] ${sel}`);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x0: (r.left - frame.left) / frame.width, y0: (r.top - frame.top) / frame.height,
      x1: (r.right - frame.left) / frame.width, y1: (r.bottom - frame.top) / frame.height };
  }, selector);
}

const centreInside = (word, box) => {
  const cx = (word.x0 + word.x1) / 2, cy = (word.y0 + word.y1) / 2;
  return box && cx >= box.x0 && cx <= box.x1 && cy >= box.y0 && cy <= box.y1;
};

test('on a /Rotate 90 page the link, the search hit and a drawn annotation lie over their word', { skip }, async () => {
  const f = copies('rotated.pdf');
  const word = wordBox(path.join(fixtures(), 'rotated.pdf'), 'CLICK');
  const s = await Session.start({ viewport: { width: 1200, height: 900 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), f['rotated.pdf']);
    await s.eval(() => { setDisplayMode('single'); setZoom('fit_page'); });
    await s.settle();
    const link = await boxOf(s, '.overlay .link');
    assert.ok(centreInside(word, link), JSON.stringify({ word, link }));

    await s.page.fill('#searchInput', 'CLICK');
    await s.page.press('#searchInput', 'Enter');
    await s.settle();
    const hit = await boxOf(s, '.overlay .hit');
    assert.ok(centreInside(word, hit), JSON.stringify({ word, hit }));

    // A rectangle dragged over the word on screen, saved, read back from the file and turned the
    // way the page is shown must cover the word's centre.
    await s.page.click('#btnAnnotBar');
    await s.eval(() => setZoom('fit_page'));
    await s.settle();
    const o = await s.eval(() => {
      const r = document.querySelector('#pagesStage .page[data-page="1"] .overlay').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    await s.page.click('#annotTool_6');
    const at = (fx, fy) => [o.left + fx * o.width, o.top + fy * o.height];
    await s.page.mouse.move(...at(word.x0 - 0.02, word.y0 - 0.02));
    await s.page.mouse.down();
    await s.page.mouse.move(...at(word.x1 + 0.02, word.y1 + 0.02), { steps: 4 });
    await s.page.mouse.up();
    await s.settle();
    await s.eval(() => incrementalSaveActive());
    await s.settle();
    const square = annotationsOf(f['rotated.pdf']).find((a) => a.subtype === 'Square');
    assert.ok(square && square.rect, JSON.stringify(annotationsOf(f['rotated.pdf'])));
    // A PDF rectangle (bottom-left origin, unrotated A4) on the page turned by 90 clockwise: the
    // shown x runs along the PDF's y, the shown y along its x.
    const [llx, lly, urx, ury] = square.rect;
    const W = 595.2756, H = 841.8898;
    const onScreen = { x0: lly / H, x1: ury / H, y0: llx / W, y1: urx / W };
    assert.ok(centreInside(word, onScreen), JSON.stringify({ word, onScreen, rect: [llx, lly, urx, ury] }));
  } finally { await s.stop(); }
});
